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
// wrapped file unchanged (writes, locks, the WAL's shared memory, syncs).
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
//      fetch or a read only for bytes inside the span and the file's length as last seen
//      (refreshed when a fetch or read passes it, raised by a write through this layer,
//      cut by a truncate through it); otherwise the engine's own call runs. Bytes past
//      the file's end are never touched, so no reader touches a page the kernel cannot
//      back. (The engine reads only what the snapshot it holds a read lock on contains:
//      in WAL mode the file shrinks only in a checkpoint that no reader of an older
//      snapshot outlives, and the WAL is cut or started again only when no reader uses
//      its frames.)
//  (4) A file whose path no longer names the file the engine opened gets no map.
//  (5) A read answered from the map copies the bytes the engine's own read would return
//      at that moment: both are the kernel's page cache of the file.
//  (6) The layer opens a descriptor of a file only to make its first map, and closes it
//      only with the map: closing any descriptor of a file drops every lock the process
//      holds on it, and a connection that lost its shared lock on the database file
//      lets another process take the file for its last connection and delete or cut the
//      WAL under it. (Once the last connection of the process through this layer has
//      closed the file, closing the map's descriptor drops the locks of the engine's
//      own connections on it, if any are left, as closing the file through the engine
//      would not.)
//
// Threading: thread-safe. Registration happens once; the registry of maps is under one
// mutex; a map's length is atomic. Each wrapped file is used as the engine uses files.
//
// Failure: a map that cannot be made (address space, a vanished path) leaves that file
// unmapped and read by the engine; a layer that cannot be registered leaves the engine's
// own VFS in place (shared_map_vfs() returns null). An I/O error under a mapped page is
// a SIGBUS, where the engine's read would have failed with an I/O error.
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

// How many reads of mapped files this process made since it started: copied out of a map,
// and passed to the file itself (past the map's span or the file's end). Test use only.
struct ReadCounts {
  uint64_t mapped = 0;
  uint64_t passed_through = 0;
};
ReadCounts TEST_read_counts();

}  // namespace korvane::sql
