// Linked into the fully static agent only, through the linker's --wrap of the two names below.
//
// A static program's start-up code registers its unwind tables with the compiler's unwinder. The
// first stack walk afterwards (a thrown exception, or a sampled allocation of the heap profiler)
// then sorts an index of every function's unwind entry into 132 KiB of the C library's heap, and
// keeps it for the process's life. A program linked with --eh-frame-hdr already carries that index,
// sorted, in a loaded segment, and the unwinder finds it through dl_iterate_phdr when nothing is
// registered, as it does in every dynamically linked program. So registration is skipped when
// the header is there, and done as before when it is not.

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>

#include <cstddef>

extern "C" {

void __real___register_frame_info(const void* begin, void* object);
void* __real___deregister_frame_info(const void* begin);

}  // extern "C"

namespace {

bool registered = false;

bool programHasUnwindIndex() {
  const auto* phdr = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
  const size_t count = getauxval(AT_PHNUM);
  if (phdr == nullptr) {
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if (phdr[i].p_type == PT_GNU_EH_FRAME) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" {

void __wrap___register_frame_info(const void* begin, void* object) {
  if (programHasUnwindIndex()) {
    return;
  }
  registered = true;
  __real___register_frame_info(begin, object);
}

// Called at exit for what start-up registered; the unwinder aborts on tables it never saw.
void* __wrap___deregister_frame_info(const void* begin) {
  return registered ? __real___deregister_frame_info(begin) : nullptr;
}

}  // extern "C"
