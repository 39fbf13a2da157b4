// The shared file layer: the engine's own VFS for every call but reads, which are
// answered from one map per file per process, shared by every connection on it and kept
// across writes. The readers and the write connection of every handle open the store
// through it.
//
// The engine maps a file per connection and drops that map whenever it sees that another
// connection committed, so each reader of a busy file faults its pages in again after
// every write, and a pool of readers pays that once per reader. Here the engine's fetch
// and unfetch calls are answered from the shared map instead. The same commit empties
// the connection's page cache, and the engine reads each page it needs again, from the
// file or from the WAL, with a system call each (a write connection reads with them
// whatever a write transaction changes, since the engine hands out mapped pages only to
// be read); here those reads are copies out of the maps. Every other call goes to the
// wrapped file unchanged (writes, locks, the WAL's shared memory, syncs); a WAL-index
// lock that starts a read also has the files' lengths learned again (invariant 3).
//
// Invariants:
//  (1) One map per file (device and inode) per process, for the main file and for its
//      WAL: made when the first connection opens the file through this layer, shared by
//      all of them, unmapped when the last one closes. It covers a fixed span
//      (kSharedMapSpan) from the start of the file and never moves, so a page handed
//      out stays valid until its connection closes.
//  (2) The engine's request to drop a connection's map is ignored: the map is the
//      kernel's page cache of the file (MAP_SHARED, read-only), so whatever another
//      connection or process writes there is what the next read sees, and a page the
//      engine must read from the WAL it still reads from the WAL.
//  (3) A fetch is answered only for bytes inside the connection's own mmap_size, and a
//      fetch or a read only for bytes inside the span and the file's length as last
//      learned; otherwise the engine's own call runs, and a file cut short gives the
//      engine's short read. In WAL mode a connection learns the length of the file, and
//      of its WAL, from the engine's own file before it first reads the map of either in
//      each read transaction (begun by a read mark of the WAL index taken shared) and in
//      each checkpoint or recovery of the index (begun by the checkpointer's lock taken),
//      unless the engine asked the file's size meanwhile; a write through this layer
//      raises a length, a truncate through it cuts it. Outside WAL mode
//      the engine learns the file's size at each transaction and asks for no page past it. The
//      engine reads only what the snapshot it holds a read lock on contains, and within the
//      engine's rules no file shrinks under a snapshot (in WAL mode the file shrinks only in a
//      checkpoint that no reader of an older snapshot outlives, and the WAL is cut or
//      started again only when no reader uses its frames). So the map is read only where
//      the kernel backs it, unless another process cuts the file in the middle of a
//      transaction: that read faults (SIGBUS), as it would through the engine's own map.
//  (4) A file whose path no longer names the file the engine opened gets no map.
//  (5) A read answered from the map copies the bytes the engine's own read would return
//      at that moment: both are the kernel's page cache of the file.
//  (6) The layer never closes a descriptor of a file while the process may hold locks on
//      it: closing any descriptor of a file drops every POSIX lock the process holds on
//      it (the locks of the engine's connections, the store's and the caller's own sqlite3
//      ones alike), and a connection that lost its shared lock on the file lets another
//      process's close take the file as its last one and delete the WAL under it. A map
//      is made on a short-lived thread that first takes a descriptor table of its own
//      (unshare(CLONE_FILES)); POSIX locks belong to the table that took them, so the
//      descriptor that thread opens, maps and closes, and the copies of the process's
//      descriptors closed when it ends, drop none of the process's locks. The map needs
//      no descriptor once made, and a length is read through the engine's own file,
//      whose closes the engine defers while the process holds a lock on the file. Where
//      a thread cannot take a table of its own (a sandbox refusing unshare), the file
//      gets no map. Connections that open the file without this layer keep their locks
//      the same way, since the layer holds no descriptor to close.
//  (7) A WAL is mapped only while its connection's main file is open through this layer,
//      so that every read transaction of the connection learns the WAL's length.
//
// Threading: thread-safe. Registration happens once; the registry of maps is under one
// mutex; a map's length is atomic. Each wrapped file is used as the engine uses files:
// what a connection's files keep of their own (whether a length was learned, the link
// between its main file and its WAL) is touched only by calls on that connection.
// While a map is being made, its thread's copy of the descriptor table keeps every file
// the process had open referenced for those microseconds (a pipe closed meanwhile by
// another thread sees its end when that thread ends).
//
// Failure: a map that cannot be made (address space, a vanished path, no thread or no
// table of its own) leaves that file unmapped and read by the engine; a layer that
// cannot be registered leaves the engine's own VFS in place (shared_map_vfs() returns
// null). An I/O error under a mapped page is a SIGBUS, where the engine's read would
// have failed with an I/O error (invariant 3 keeps a file cut short by another process
// from it, up to the start of each transaction).
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::sql {

// The span each shared map reserves: the engine's own ceiling for a map. Address space,
// not memory; the bytes past it are read by copy.
inline constexpr int64_t kSharedMapSpan = 0x7fff0000;

// The name of the layer, registered (not as the default) on first call; null when it
// could not be. Requires: the engine's configuration done, since this initialises it.
[[nodiscard]] const char* shared_map_vfs();

// How many files (main files and WALs) this process maps through the layer now. Test
// use only.
size_t TEST_shared_maps();

// While `refuse` holds, a map is made as where the thread that makes it cannot take a
// descriptor table of its own: not at all. Test use only.
void TEST_refuse_descriptor_tables(bool refuse);

// How many reads of mapped files this process made since it started: copied out of a map,
// and passed to the file itself (past the map's span or the file's length as learned).
// Test use only.
struct ReadCounts {
  uint64_t mapped = 0;
  uint64_t passed_through = 0;
};
ReadCounts TEST_read_counts();

}  // namespace korvane::sql
