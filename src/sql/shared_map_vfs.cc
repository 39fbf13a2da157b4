// The shared file layer: the engine's VFS wrapped, fetches and reads answered from shared maps.
#include "sql/shared_map_vfs.h"

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "util/thread_census.h"

namespace korvane::sql {
namespace {

constexpr char kVfsName[] = "korvane-shared-map";

// One file's map (invariant 1).
struct SharedMap {
  dev_t device = 0;
  ino_t inode = 0;
  const unsigned char* base = nullptr;  // kSharedMapSpan bytes, PROT_READ, MAP_SHARED
  std::atomic<int64_t> length{0};       // the file's length as last learned; invariant (3)
  int users = 0;                        // GUARDED_BY(Registry::mutex)
};

struct MappedFile;

struct Registry {
  std::mutex mutex;
  std::vector<std::unique_ptr<SharedMap>> maps;  // GUARDED_BY(mutex)
  // The main files open through the layer, for their WALs to find (invariant 7).
  std::vector<MappedFile*> main_files;  // GUARDED_BY(mutex)
};

// Never destroyed: a connection closed by a static destructor at exit still detaches.
Registry& registry() {
  static auto* const instance = new Registry;
  return *instance;
}

// Set by TEST_refuse_descriptor_tables: the helper behaves as where unshare is refused.
std::atomic<bool> refuse_descriptor_tables{false};

// A map of the file at `path` when it is still the file `named` describes, made on a
// thread with a descriptor table of its own (invariant 6); a null base when none could
// be made. `length` is the file's length then.
struct PrivateMap {
  const unsigned char* base = nullptr;
  int64_t length = 0;
};
PrivateMap map_privately(const char* path, const struct stat& named) {
  PrivateMap made;
  const auto make = [&] {
    // From here this thread's descriptors are a copy of the process's table: closing
    // one, and the copies closed when the thread ends, drops no lock of the process.
    if (refuse_descriptor_tables.load() || unshare(CLONE_FILES) != 0) return;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened {};
    if (fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      void* base = mmap(nullptr, kSharedMapSpan, PROT_READ, MAP_SHARED, fd, 0);
      if (base != MAP_FAILED) {
        made.base = static_cast<const unsigned char*>(base);
        made.length = std::min<int64_t>(opened.st_size, kSharedMapSpan);
      }
    }
    close(fd);
  };
  try {
    // Counted in the census while it lives, as every thread of the store is.
    std::thread helper([&make](ThreadCensus::Entry) { make(); }, ThreadCensus::Entry{});
    helper.join();
  } catch (const std::exception&) {
    return {};  // no thread to be had (an engine callback lets nothing escape): no map
  }
  return made;
}

// The map of the file `named` describes, made when none exists (invariant 6).
// Requires: the registry's mutex held.
SharedMap* attach(Registry& reg, const struct stat& named, const char* path) {
  for (const auto& map : reg.maps) {
    if (map->device == named.st_dev && map->inode == named.st_ino) {
      ++map->users;
      return map.get();
    }
  }
  const PrivateMap made = map_privately(path, named);
  if (made.base == nullptr) return nullptr;
  auto map = std::make_unique<SharedMap>();
  map->device = named.st_dev;
  map->inode = named.st_ino;
  map->base = made.base;
  map->length.store(made.length);
  map->users = 1;
  reg.maps.push_back(std::move(map));
  return reg.maps.back().get();
}

void detach(Registry& reg, SharedMap* map) {
  if (--map->users > 0) return;
  munmap(const_cast<unsigned char*>(map->base), kSharedMapSpan);
  std::erase_if(reg.maps, [map](const auto& kept) { return kept.get() == map; });
}

sqlite3_vfs* engine_vfs = nullptr;  // set once by shared_map_vfs()

// Reads of mapped files, answered by a map or not (TEST_read_counts).
std::atomic<uint64_t> mapped_reads{0};
std::atomic<uint64_t> passed_through_reads{0};

// The engine's file follows this header in the bytes the engine allocates (szOsFile), at
// kEngineFileOffset.
struct MappedFile {
  sqlite3_file base;        // what the engine holds; its methods are ours
  sqlite3_file* real;       // the engine's own file
  SharedMap* map;           // main files and WALs only; null: every read goes to the file
  sqlite3_int64 map_limit;  // the connection's mmap_size; invariant (3)
  const char* name;         // main files: the name the engine opened it by (invariant 7)
  MappedFile* wal;          // main files: the connection's WAL while it is open
  MappedFile* main_file;    // WALs: the connection's main file (invariant 7)
  bool length_learned;      // whether the map's length was learned in the connection's
                            // present transaction; invariant (3)
};
// The engine's file keeps the alignment of an allocation. (Not alignas on the header: the
// engine's allocations promise 8 bytes, and the compiler would assume more.)
constexpr size_t kEngineFileOffset = (sizeof(MappedFile) + alignof(std::max_align_t) - 1) /
                                     alignof(std::max_align_t) * alignof(std::max_align_t);

MappedFile* as_mapped(sqlite3_file* file) {
  return reinterpret_cast<MappedFile*>(file);
}
sqlite3_file* real(sqlite3_file* file) {
  return as_mapped(file)->real;
}
const sqlite3_io_methods* methods(sqlite3_file* file) {
  return real(file)->pMethods;
}

int file_close(sqlite3_file* file) {
  MappedFile* mapped = as_mapped(file);
  const int rc = methods(file)->xClose(mapped->real);
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (mapped->map != nullptr) detach(reg, std::exchange(mapped->map, nullptr));
  if (mapped->main_file != nullptr) mapped->main_file->wal = nullptr;
  if (MappedFile* wal = mapped->wal; wal != nullptr) {
    // Invariant (7): a WAL whose lengths no read start learns any more is read by the
    // engine (the engine closes the WAL first; this is the defence).
    wal->main_file = nullptr;
    if (wal->map != nullptr) detach(reg, std::exchange(wal->map, nullptr));
  }
  std::erase(reg.main_files, mapped);
  return rc;
}

// A read transaction (or a checkpoint) starts on `main`: its file's and its WAL's lengths
// are learned again before the map of either is read (invariant 3).
void forget_lengths(MappedFile& main) {
  main.length_learned = false;
  if (main.wal != nullptr) main.wal->length_learned = false;
}

// Invariant (3): the map's length as the engine's own file (which holds the descriptor,
// invariant 6) reported it just now.
void note_length(MappedFile& file, sqlite3_int64 size) {
  file.map->length.store(std::clamp<int64_t>(size, 0, kSharedMapSpan), std::memory_order_release);
  file.length_learned = true;
}

// Whether the `amount` bytes at `offset` lie inside the map and the file as last learned
// (invariant 3), learning the length first when the present transaction has not yet.
// Requires: file.map set.
bool mapped_range(MappedFile& file, sqlite3_int64 offset, int amount) {
  if (offset < 0 || amount <= 0) return false;
  if (!file.length_learned) {
    sqlite3_int64 size = 0;
    if (file.real->pMethods->xFileSize(file.real, &size) != SQLITE_OK) size = 0;
    note_length(file, size);
  }
  const int64_t end = offset + amount;
  return end <= kSharedMapSpan && end <= file.map->length.load(std::memory_order_acquire);
}

// The locks of the WAL index (the engine's documented WAL format): a reader holds one of
// the read marks shared for its whole read transaction; a checkpoint, and a recovery of
// the index, start with the checkpointer's lock held exclusive.
constexpr int kCheckpointerLock = 1;
constexpr int kFirstReadMark = 3;
constexpr int kLastReadMark = SQLITE_SHM_NLOCK - 1;

// Whether the WAL-index lock taken starts a read of the file and its WAL (invariant 3).
bool starts_reading(int offset, int flags) {
  if ((flags & SQLITE_SHM_LOCK) == 0) return false;
  if ((flags & SQLITE_SHM_SHARED) != 0) return offset >= kFirstReadMark && offset <= kLastReadMark;
  return offset == kCheckpointerLock;
}

// Invariant (5): a copy out of the map where the engine would ask the kernel for one.
int file_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  MappedFile* mapped = as_mapped(file);
  SharedMap* map = mapped->map;
  if (map != nullptr && mapped_range(*mapped, offset, amount)) {
    std::memcpy(buffer, map->base + offset, static_cast<size_t>(amount));
    mapped_reads.fetch_add(1, std::memory_order_relaxed);
    return SQLITE_OK;
  }
  if (map != nullptr) passed_through_reads.fetch_add(1, std::memory_order_relaxed);
  return methods(file)->xRead(real(file), buffer, amount, offset);
}
int file_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  MappedFile* mapped = as_mapped(file);
  const int rc = methods(file)->xWrite(mapped->real, buffer, amount, offset);
  if (rc == SQLITE_OK && mapped->map != nullptr && offset >= 0 && amount > 0) {
    // What this process wrote is there to read: no length refresh for it.
    const int64_t end = std::min<int64_t>(offset + amount, kSharedMapSpan);
    int64_t seen = mapped->map->length.load();
    while (seen < end && !mapped->map->length.compare_exchange_weak(seen, end)) {
    }
  }
  return rc;
}
int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
  MappedFile* mapped = as_mapped(file);
  const int rc = methods(file)->xTruncate(mapped->real, size);
  if (rc == SQLITE_OK && mapped->map != nullptr) {
    // Invariant (3): nothing past the new end is handed out from here on.
    int64_t seen = mapped->map->length.load();
    const int64_t cut = std::min<int64_t>(size, kSharedMapSpan);
    while (seen > cut && !mapped->map->length.compare_exchange_weak(seen, cut)) {
    }
  }
  return rc;
}
int file_sync(sqlite3_file* file, int flags) {
  return methods(file)->xSync(real(file), flags);
}
int file_size(sqlite3_file* file, sqlite3_int64* size) {
  const int rc = methods(file)->xFileSize(real(file), size);
  // The engine asks at the start of a read transaction whose WAL holds no frames: its
  // answer spares the transaction a call of ours (invariant 3).
  if (MappedFile* mapped = as_mapped(file); rc == SQLITE_OK && mapped->map != nullptr) {
    note_length(*mapped, *size);
  }
  return rc;
}
int file_lock(sqlite3_file* file, int level) {
  return methods(file)->xLock(real(file), level);
}
int file_unlock(sqlite3_file* file, int level) {
  return methods(file)->xUnlock(real(file), level);
}
int file_check_reserved(sqlite3_file* file, int* out) {
  return methods(file)->xCheckReservedLock(real(file), out);
}
int file_control(sqlite3_file* file, int op, void* arg) {
  if (op == SQLITE_FCNTL_MMAP_SIZE) {
    // The connection's mmap_size bounds what this file hands out (invariant 3); the
    // engine's file never maps.
    MappedFile* mapped = as_mapped(file);
    auto* size = static_cast<sqlite3_int64*>(arg);
    if (*size >= 0) mapped->map_limit = std::min<sqlite3_int64>(*size, kSharedMapSpan);
    *size = mapped->map == nullptr ? 0 : mapped->map_limit;
    return SQLITE_OK;
  }
  return methods(file)->xFileControl(real(file), op, arg);
}
int file_sector_size(sqlite3_file* file) {
  return methods(file)->xSectorSize(real(file));
}
int file_device_characteristics(sqlite3_file* file) {
  return methods(file)->xDeviceCharacteristics(real(file));
}
int file_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return methods(file)->xShmMap(real(file), region, size, extend, out);
}
int file_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  const int rc = methods(file)->xShmLock(real(file), offset, count, flags);
  if (rc == SQLITE_OK && starts_reading(offset, flags)) forget_lengths(*as_mapped(file));
  return rc;
}
void file_shm_barrier(sqlite3_file* file) {
  methods(file)->xShmBarrier(real(file));
}
int file_shm_unmap(sqlite3_file* file, int delete_flag) {
  return methods(file)->xShmUnmap(real(file), delete_flag);
}
int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  *out = nullptr;
  MappedFile* mapped = as_mapped(file);
  SharedMap* map = mapped->map;
  if (map == nullptr || offset < 0 || amount <= 0) return SQLITE_OK;
  if (offset + amount > mapped->map_limit || !mapped_range(*mapped, offset, amount)) {
    return SQLITE_OK;
  }
  *out = const_cast<unsigned char*>(map->base + offset);
  return SQLITE_OK;
}
int file_unfetch(sqlite3_file*, sqlite3_int64, void*) {
  return SQLITE_OK;  // invariants (1) and (2): the map stays
}

constexpr sqlite3_io_methods kFileMethods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved,
    file_control,
    file_sector_size,
    file_device_characteristics,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

// Invariant (4): the file at `path`, when it is still the one the engine opened.
// Requires: the registry's mutex held.
SharedMap* map_for(Registry& reg, sqlite3_file* engine_file, const char* path) {
  int moved = 1;
  struct stat named {};
  if (engine_file->pMethods->xFileControl(engine_file, SQLITE_FCNTL_HAS_MOVED, &moved) !=
          SQLITE_OK ||
      moved != 0 || stat(path, &named) != 0) {
    return nullptr;
  }
  return attach(reg, named, path);
}

// Invariant (7): a main file is listed for its WAL to find; a WAL is mapped only once it
// found its connection's main file.
void map_opened(MappedFile& mapped, sqlite3_filename name, int flags) {
  if (name == nullptr) return;
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    mapped.name = name;
    reg.main_files.push_back(&mapped);
    mapped.map = map_for(reg, mapped.real, name);
    return;
  }
  if ((flags & SQLITE_OPEN_WAL) == 0) return;
  const char* database = sqlite3_filename_database(name);
  const auto main = std::ranges::find_if(
      reg.main_files, [database](const MappedFile* file) { return file->name == database; });
  if (main == reg.main_files.end() || (*main)->wal != nullptr) return;
  mapped.main_file = *main;
  (*main)->wal = &mapped;
  mapped.map = map_for(reg, mapped.real, name);
}

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  MappedFile* mapped = as_mapped(file);
  mapped->real =
      reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(mapped) + kEngineFileOffset);
  mapped->map = nullptr;
  mapped->map_limit = 0;
  mapped->name = nullptr;
  mapped->wal = nullptr;
  mapped->main_file = nullptr;
  mapped->length_learned = false;
  const int rc = engine_vfs->xOpen(engine_vfs, name, mapped->real, flags, out_flags);
  if (rc != SQLITE_OK || mapped->real->pMethods == nullptr) {
    mapped->base.pMethods = nullptr;
    return rc;
  }
  map_opened(*mapped, name, flags);  // invariant (1): the WAL has a map of its own
  mapped->base.pMethods = &kFileMethods;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return engine_vfs->xDelete(engine_vfs, name, sync_dir);
}
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return engine_vfs->xAccess(engine_vfs, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return engine_vfs->xFullPathname(engine_vfs, name, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) {
  return engine_vfs->xDlOpen(engine_vfs, name);
}
void vfs_dl_error(sqlite3_vfs*, int size, char* out) {
  engine_vfs->xDlError(engine_vfs, size, out);
}
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return engine_vfs->xDlSym(engine_vfs, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) {
  engine_vfs->xDlClose(engine_vfs, handle);
}
int vfs_randomness(sqlite3_vfs*, int size, char* out) {
  return engine_vfs->xRandomness(engine_vfs, size, out);
}
int vfs_sleep(sqlite3_vfs*, int micros) {
  return engine_vfs->xSleep(engine_vfs, micros);
}
int vfs_current_time(sqlite3_vfs*, double* out) {
  return engine_vfs->xCurrentTime(engine_vfs, out);
}
int vfs_last_error(sqlite3_vfs*, int size, char* out) {
  return engine_vfs->xGetLastError(engine_vfs, size, out);
}
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return engine_vfs->xCurrentTimeInt64(engine_vfs, out);
}
int vfs_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return engine_vfs->xSetSystemCall(engine_vfs, name, call);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs*, const char* name) {
  return engine_vfs->xGetSystemCall(engine_vfs, name);
}
const char* vfs_next_system_call(sqlite3_vfs*, const char* name) {
  return engine_vfs->xNextSystemCall(engine_vfs, name);
}

sqlite3_vfs shared_vfs{};  // filled once by shared_map_vfs()

}  // namespace

const char* shared_map_vfs() {
  static const char* const name = []() -> const char* {
    sqlite3_vfs* engine = sqlite3_vfs_find(nullptr);
    // The wrapper needs the WAL's shared memory and fetch calls of a version-3 VFS.
    if (engine == nullptr || engine->iVersion < 3) return nullptr;
    engine_vfs = engine;
    shared_vfs.iVersion = 3;
    shared_vfs.szOsFile = static_cast<int>(kEngineFileOffset) + engine->szOsFile;
    shared_vfs.mxPathname = engine->mxPathname;
    shared_vfs.zName = kVfsName;
    shared_vfs.xOpen = vfs_open;
    shared_vfs.xDelete = vfs_delete;
    shared_vfs.xAccess = vfs_access;
    shared_vfs.xFullPathname = vfs_full_pathname;
    shared_vfs.xDlOpen = vfs_dl_open;
    shared_vfs.xDlError = vfs_dl_error;
    shared_vfs.xDlSym = vfs_dl_sym;
    shared_vfs.xDlClose = vfs_dl_close;
    shared_vfs.xRandomness = vfs_randomness;
    shared_vfs.xSleep = vfs_sleep;
    shared_vfs.xCurrentTime = vfs_current_time;
    shared_vfs.xGetLastError = vfs_last_error;
    shared_vfs.xCurrentTimeInt64 = vfs_current_time_int64;
    shared_vfs.xSetSystemCall = vfs_set_system_call;
    shared_vfs.xGetSystemCall = vfs_get_system_call;
    shared_vfs.xNextSystemCall = vfs_next_system_call;
    if (sqlite3_vfs_register(&shared_vfs, 0) != SQLITE_OK) return nullptr;
    return kVfsName;
  }();
  return name;
}

size_t TEST_shared_maps() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.maps.size();
}

void TEST_refuse_descriptor_tables(bool refuse) {
  refuse_descriptor_tables.store(refuse);
}

ReadCounts TEST_read_counts() {
  return ReadCounts{mapped_reads.load(std::memory_order_relaxed),
                    passed_through_reads.load(std::memory_order_relaxed)};
}

}  // namespace korvane::sql
