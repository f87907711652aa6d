// The platform side of the diagnostics endpoint: what each profile is made
// of where the system offers it (backend_linux.cpp reads /proc, the
// program's ELF symbols and memfd files). Where it does not (Windows,
// backend_win32.cpp, or a build without tcmalloc), the answer is 501 with a
// sentence saying so.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace runsift::diagnostics {

// One HTTP answer, without the transport.
struct Answer {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::string filename;  // non-empty: sent as an attachment of that name
};

// A plain-text answer, its sentence ended with "\n".
inline Answer TextAnswer(int status, std::string_view sentence) {
  return {status, "text/plain; charset=utf-8", std::string(sentence) + "\n", ""};
}

// A CPU profile of the whole process over seconds, in gperftools' binary
// format. Blocks for that time. One at a time: 409 while another runs.
Answer CpuProfile(int seconds);

// tcmalloc's heap sample (live objects, sampled) and the stacks at which the
// heap grew, in the legacy heap-profile text format.
Answer HeapProfile();
Answer AllocsProfile();

// Every thread of the process: id, state, CPU time and name, as text.
Answer Threads();

// The process's memory map in /proc/self/maps form, which profiles carry so
// that pprof can find the program's files; empty where there is none.
std::string MemoryMap();

// Whether FunctionName can answer at all.
bool HaveSymbolTable();

// The demangled name of the function that holds address, from the program's
// own symbol table (static functions included), else from the shared
// object's exported symbols; empty when unknown.
std::string FunctionName(uintptr_t address);

}  // namespace runsift::diagnostics
