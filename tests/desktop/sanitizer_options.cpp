// What the leak checker reports but is not ours: caches the font and JavaScript engines keep
// until the process ends, and what libraries allocate while they are loaded.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:_dl_init\n"
         // GDK drops the class string it was given when it opens the display.
         "leak:gdk_set_program_class\n";
}

// Whole stacks, so that the suppressions above see where an allocation came from.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
