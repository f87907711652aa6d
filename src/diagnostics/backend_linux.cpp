#include "diagnostics/backend.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>

namespace runsift::diagnostics {
namespace {

// Reads a whole file, /proc files included (they report no size). The
// profiling signal may interrupt the reads: they are retried.
bool ReadWhole(const char* path, std::string& out) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  out.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return n == 0;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

std::string Demangle(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? demangled.get() : symbol;
}

// --- CPU profile ---

std::atomic<bool> cpu_profile_running{false};

// gperftools' CPU profiler, loaded at the first request: linked in, it would
// be loaded by every start of the program (even --help), and few starts ever
// take a profile.
struct CpuProfiler {
  int (*start)(const char* path) = nullptr;
  void (*stop)() = nullptr;
  void (*state)(ProfilerState* state) = nullptr;
};

// The profiler's stop writes "PROFILE: interrupts/evictions/bytes = ..."
// with fprintf to the C library's stderr stream, with no setting to leave it
// out. The program's log lines never go through that stream (spool writes
// to the descriptor), so pointing the stream at /dev/null while the
// profiler stops silences the note and nothing else.
void StopQuietly(void (*stop)()) {
  FILE* quiet = std::fopen("/dev/null", "we");
  if (quiet == nullptr) return stop();
  FILE* console = stderr;
  stderr = quiet;
  stop();
  stderr = console;
  std::fclose(quiet);
}

const CpuProfiler* LoadCpuProfiler() {
  static const CpuProfiler* const profiler = []() -> const CpuProfiler* {
    // Kept loaded for the life of the process.
    void* library = dlopen("libprofiler.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) return nullptr;
    static CpuProfiler loaded;
    loaded.start = reinterpret_cast<decltype(loaded.start)>(dlsym(library, "ProfilerStart"));
    loaded.stop = reinterpret_cast<decltype(loaded.stop)>(dlsym(library, "ProfilerStop"));
    loaded.state =
        reinterpret_cast<decltype(loaded.state)>(dlsym(library, "ProfilerGetCurrentState"));
    if (loaded.start == nullptr || loaded.stop == nullptr || loaded.state == nullptr) {
      return nullptr;
    }
    return &loaded;
  }();
  return profiler;
}

// --- The program's own symbol table ---

struct Symbol {
  uintptr_t start;
  uintptr_t size;
  std::string name;  // mangled
};

// The function symbols of the program file (.symtab, else .dynsym), moved to
// where the program is loaded, sorted by address.
class SymbolTable {
 public:
  SymbolTable() { Load(); }
  bool empty() const { return symbols_.empty(); }
  // Whether address lies within the program's own functions.
  bool Covers(uintptr_t address) const {
    return !symbols_.empty() && address >= symbols_.front().start &&
           address < symbols_.back().start + symbols_.back().size;
  }

  const Symbol* Find(uintptr_t address) const {
    auto after = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                                  [](uintptr_t a, const Symbol& s) { return a < s.start; });
    if (after == symbols_.begin()) return nullptr;
    const Symbol& s = *std::prev(after);
    return address < s.start + std::max<uintptr_t>(s.size, 1) ? &s : nullptr;
  }

 private:
  void Load() {
    std::string file;
    if (!ReadWhole("/proc/self/exe", file) || file.size() < sizeof(Elf64_Ehdr)) return;
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shoff + uint64_t{header.e_shnum} * sizeof(Elf64_Shdr) > file.size()) {
      return;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), file.data() + header.e_shoff,
                sections.size() * sizeof(Elf64_Shdr));
    for (uint32_t wanted : {SHT_SYMTAB, SHT_DYNSYM}) {
      for (const Elf64_Shdr& section : sections) {
        if (section.sh_type == wanted) AddSymbols(file, sections, section);
      }
      if (!symbols_.empty()) break;
    }
    std::sort(symbols_.begin(), symbols_.end(),
              [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
  }

  void AddSymbols(const std::string& file, const std::vector<Elf64_Shdr>& sections,
                  const Elf64_Shdr& table) {
    if (table.sh_link >= sections.size() || table.sh_entsize != sizeof(Elf64_Sym)) return;
    const Elf64_Shdr& strings = sections[table.sh_link];
    if (table.sh_offset + table.sh_size > file.size() ||
        strings.sh_offset + strings.sh_size > file.size()) {
      return;
    }
    uintptr_t bias = LoadBias();
    for (uint64_t offset = 0; offset + sizeof(Elf64_Sym) <= table.sh_size;
         offset += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + table.sh_offset + offset, sizeof sym);
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF ||
          sym.st_value == 0 || sym.st_name >= strings.sh_size) {
        continue;
      }
      const char* name = file.data() + strings.sh_offset + sym.st_name;
      size_t length = strnlen(name, strings.sh_size - sym.st_name);
      symbols_.push_back({bias + sym.st_value, sym.st_size, std::string(name, length)});
    }
  }

  // Where the program was loaded: 0 for a fixed-address program, the offset
  // of a position-independent one.
  static uintptr_t LoadBias() {
    uintptr_t bias = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          *static_cast<uintptr_t*>(data) = info->dlpi_addr;
          return 1;  // the first object is the program itself
        },
        &bias);
    return bias;
  }

  std::vector<Symbol> symbols_;
};

const SymbolTable& Symbols() {
  static const SymbolTable* table = new SymbolTable;  // never destroyed
  return *table;
}

// --- Threads ---

std::string_view StateWord(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk wait";
    case 'T':
      return "stopped";
    case 't':
      return "tracing stop";
    case 'Z':
      return "zombie";
    case 'I':
      return "idle";
    default:
      return "other";
  }
}

}  // namespace

Answer CpuProfile(int seconds) {
  if (cpu_profile_running.exchange(true)) {
    return TextAnswer(409, "a CPU profile is being taken already; ask again when it is done.");
  }
  struct Release {
    ~Release() { cpu_profile_running = false; }
  } release;
  const CpuProfiler* profiler = LoadCpuProfiler();
  if (profiler == nullptr) {
    return TextAnswer(501,
                      "CPU profiles need gperftools' profiler (libprofiler.so.0), which "
                      "this system lacks.");
  }
  ProfilerState state{};
  profiler->state(&state);
  if (state.enabled) {
    return TextAnswer(409, "the CPU profiler is running already (CPUPROFILE is set).");
  }
  // The profile goes to a file in memory that has no name in any folder, so
  // that nothing is left behind, even when the process ends during the
  // profile. The profiler opens it again by its /proc/self/fd path.
  int fd = memfd_create("runsift-cpu-profile", MFD_CLOEXEC);
  if (fd < 0)
    return TextAnswer(500, fmt::format("cannot make the profile's file: {}", strerror(errno)));
  std::string path = fmt::format("/proc/self/fd/{}", fd);
  if (profiler->start(path.c_str()) == 0) {
    ::close(fd);
    return TextAnswer(500, "gperftools' profiler did not start.");
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  StopQuietly(profiler->stop);
  Answer answer{200, "application/octet-stream", "", "profile"};
  bool read = ReadWhole(path.c_str(), answer.body);
  ::close(fd);
  if (!read) return TextAnswer(500, "cannot read back the CPU profile.");
  return answer;
}

// tcmalloc, when the program runs on it. It is not linked in: setting it up
// costs every start (even --help) tens of milliseconds, so it is loaded only
// by a developer who asks for heap profiles (LD_PRELOAD).
MallocExtension* Tcmalloc() {
  using Instance = MallocExtension* (*)();
  static const auto instance =
      reinterpret_cast<Instance>(dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  return instance != nullptr ? instance() : nullptr;
}

constexpr const char* kNoTcmalloc =
    "the program runs on the system allocator, which keeps no {}: start it with "
    "LD_PRELOAD=libtcmalloc.so.4 TCMALLOC_SAMPLE_PARAMETER=524288 to record them.";

// The undefined-behaviour sanitizer's check of virtual calls needs the
// class's type information, which lives in tcmalloc: not linked, not checked.
__attribute__((no_sanitize("vptr"))) Answer HeapProfile() {
  MallocExtension* tcmalloc = Tcmalloc();
  if (tcmalloc == nullptr) return TextAnswer(501, fmt::format(kNoTcmalloc, "heap samples"));
  const char* rate = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  if (rate == nullptr || std::atoll(rate) <= 0) {
    return TextAnswer(503,
                      "heap sampling is off: start runsift with TCMALLOC_SAMPLE_PARAMETER=524288 "
                      "(the mean number of bytes between samples) to turn it on.");
  }
  Answer answer;
  tcmalloc->GetHeapSample(&answer.body);
  return answer;
}

__attribute__((no_sanitize("vptr"))) Answer AllocsProfile() {
  MallocExtension* tcmalloc = Tcmalloc();
  if (tcmalloc == nullptr) return TextAnswer(501, fmt::format(kNoTcmalloc, "heap growth stacks"));
  Answer answer;
  tcmalloc->GetHeapGrowthStacks(&answer.body);
  return answer;
}

Answer Threads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return TextAnswer(500, "cannot read /proc/self/task.");
  std::vector<long> ids;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ids.push_back(std::atol(entry->d_name));
  }
  closedir(tasks);
  std::sort(ids.begin(), ids.end());

  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::string rows;
  size_t count = 0;
  for (long id : ids) {
    std::string stat;
    if (!ReadWhole(fmt::format("/proc/self/task/{}/stat", id).c_str(), stat)) continue;
    // "tid (name) state ... utime stime ...": the name may hold blanks and
    // parentheses, so fields are counted from its closing one.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) {
      continue;
    }
    std::string name = stat.substr(open + 1, close - open - 1);
    if (id == getpid()) name = "main";
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(stat).substr(close + 2);
    for (size_t start = 0; start < rest.size();) {
      size_t end = rest.find(' ', start);
      if (end == std::string_view::npos) end = rest.size();
      fields.push_back(rest.substr(start, end - start));
      start = end + 1;
    }
    if (fields.size() < 13) continue;
    double cpu =
        (std::atof(std::string(fields[11]).c_str()) + std::atof(std::string(fields[12]).c_str())) /
        ticks;
    rows += fmt::format("{:<8} {:<14} {:>10.2f}s  {}\n", id, StateWord(fields[0][0]), cpu, name);
    ++count;
  }
  return {
      200, "text/plain; charset=utf-8",
      fmt::format("threads: {}\n{:<8} {:<14} {:>11}  {}\n", count, "id", "state", "cpu", "name") +
          rows,
      ""};
}

std::string MemoryMap() {
  std::string maps;
  return ReadWhole("/proc/self/maps", maps) ? maps : std::string();
}

bool HaveSymbolTable() { return !Symbols().empty(); }

std::string FunctionName(uintptr_t address) {
  const SymbolTable& table = Symbols();
  if (const Symbol* symbol = table.Find(address)) return Demangle(symbol->name.c_str());
  // Inside the program, a gap between functions has no name; outside it, a
  // shared library's exported names are what there is.
  if (table.Covers(address)) return {};
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr &&
      info.dli_saddr != nullptr) {
    return Demangle(info.dli_sname);
  }
  return {};
}

}  // namespace runsift::diagnostics
