#pragma once
// The GIL released around native work, the binding layer's one way to do so.
//
// At interpreter exit, a daemon thread that takes the GIL back is ended by
// Python with pthread_exit, which glibc carries out by unwinding the thread's
// stack. pybind11's gil_scoped_release takes the GIL back in its destructor;
// an unwind leaving a destructor (noexcept) ends the whole process
// ("terminate called without an active exception"). Letting the unwind go on
// instead would run the destructors of the Python objects on the stack
// without the GIL. So the thread stops here for good: it holds no lock and no
// Python state, and the exit ends it with the process. (Python itself leaves
// such threads waiting from 3.14 on.)
#include <pybind11/pybind11.h>
#include <unistd.h>

namespace velmora_bind {

class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil() {
        try {
            PyEval_RestoreThread(state_);
        } catch (...) {  // the unwind of a thread ended at interpreter exit
            for (;;) ::pause();
        }
    }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace velmora_bind
