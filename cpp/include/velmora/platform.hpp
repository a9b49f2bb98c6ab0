#pragma once
// The core's platform-specific pieces and the road each takes, chosen here at
// build time: the platform's own where the core has one for it, standard C++
// elsewhere, and standard C++ everywhere when VELMORA_STANDARD_ROAD is defined
// (the CMake option of that name, which builds and tests that road on Linux).
//
//   piece                      platform's road                   standard road
//   the pool's sleep and wake  Linux: futex                      std::atomic wait and notify
//   the CPUs a process may use Linux: sched_getaffinity          std::thread::hardware_concurrency
//   kept buffers' memory       Linux: mmap; the limits of        operator new; no limits read
//                              cgroups, RLIMIT_AS, the machine
//   floating-point flags       x86-64: MXCSR                     <cfenv>
//
// The rest is POSIX on either road (fork handlers keep a forked child's pool
// and kept buffers consistent).

#if defined(__linux__) && !defined(VELMORA_STANDARD_ROAD)
#define VELMORA_LINUX_ROAD 1
#else
#define VELMORA_LINUX_ROAD 0
#endif

#if defined(__x86_64__) && !defined(VELMORA_STANDARD_ROAD)
#define VELMORA_MXCSR_ROAD 1
#else
#define VELMORA_MXCSR_ROAD 0
#endif

// Functions built for several instruction sets, the processor's best chosen
// when the module loads (GCC's target clones on x86-64); elsewhere built once.
// Not a road: the same code, whichever clone runs.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define VELMORA_TARGET_CLONES 1
#else
#define VELMORA_TARGET_CLONES 0
#endif
