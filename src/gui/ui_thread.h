#pragma once

#include <functional>

namespace gui {

// Runs `fn` and catches any fault it throws: the fault is printed to
// standard output as "ui update panicked: ..." and the program goes on.
void runUIFunc(const std::function<void()>& fn);

// Hands `fn` to the user-interface thread, where it runs through runUIFunc.
// Callable from any thread; an empty function is ignored. Needs a
// QCoreApplication.
void callOnMain(std::function<void()> fn);

// What background tasks post through (the window passes callOnMain; tests
// run posted functions where they choose).
using Poster = std::function<void(std::function<void()>)>;

// Runs `work` through `spawn` (a task) and returns when it is done, while
// this user-interface thread goes on painting and running its timers and
// posted work; the user's clicks and keys wait until then. `post` hands the
// end back to this thread. With a `spawn` that runs the work at once, no
// loop runs. When the application ends meanwhile, the work is still
// waited for: nothing is left half-written.
void waitResponsive(const std::function<void(std::function<void()>)>& spawn, const Poster& post,
                    std::function<void()> work);

}  // namespace gui
