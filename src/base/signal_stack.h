#pragma once
// A fatal-signal handler runs on the stack of the thread that failed; after a stack overflow there
// is none left, so every thread gets an alternate signal stack of its own to run it on.

namespace zorvi::base {

// Gives the calling thread an alternate signal stack, kept until the thread ends. Does nothing
// when the thread has one already (the main thread's, or a sanitizer's).
void ensure_signal_stack();

}  // namespace zorvi::base
