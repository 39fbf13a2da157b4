// The readers' file layer: the engine's own VFS for every call but the memory map, which
// is one map per file per process, shared by every reader on it and kept across writes.
//
// The engine maps a file per connection and drops that map whenever it sees that another
// connection committed, so each reader of a busy file faults its pages in again after
// every write, and a pool of readers pays that once per reader. Here the engine's fetch
// and unfetch calls are answered from the shared map instead; every other call goes to
// the wrapped file unchanged (locks, the WAL's shared memory, reads of what the map does
// not cover, the checkpoint a closing connection may run).
//
// Invariants:
//  (1) One map per file (device and inode) per process: made when the first connection
//      opens the file through this layer, shared by all of them, unmapped when the last
//      one closes. It covers a fixed span (kSharedMapSpan) from the start of the file and
//      never moves, so a page handed out stays valid until its connection closes.
//  (2) The engine's request to drop a connection's map is ignored: the map is the
//      kernel's page cache of the file (MAP_SHARED, read-only), so whatever another
//      connection or process writes there is what the next read sees, and a page the
//      engine must read from the WAL it still reads from the WAL.
//  (3) A fetch is answered only for bytes inside the connection's own mmap_size, the
//      span, and the file's length as last seen (refreshed when a fetch passes it, cut
//      by a truncate through this layer); otherwise the engine reads by copy. A page
//      past the file's end is never handed out, so no reader touches a page the kernel
//      cannot back. (In WAL mode the file shrinks only in a checkpoint that no reader of
//      an older snapshot outlives, and a reader asks only for pages of its snapshot.)
//  (4) A main file whose path no longer names the file the engine opened gets no map.
//
// Threading: thread-safe. Registration happens once; the registry of maps is under one
// mutex; a map's length is atomic. Each wrapped file is used as the engine uses files.
//
// Failure: a map that cannot be made (address space, a vanished path) leaves that file
// unmapped and its pages copied; a layer that cannot be registered leaves the engine's
// own VFS in place (shared_map_vfs() returns null).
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

// How many files this process maps through the layer now. Test use only.
size_t TEST_shared_maps();

}  // namespace korvane::sql
