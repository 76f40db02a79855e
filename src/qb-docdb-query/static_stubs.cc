// Linked into the fully static agent only, through the linker's --wrap of each name below.
//
// A static C library can still look up names through the name-service switch and load shared
// objects, but only by loading the shared modules of the exact C library version the binary was
// linked with; on a host with another version that fails or crashes. The agent itself needs
// none of it (names go through the loop's own resolver, the home directory comes from HOME or
// /etc/passwd read as a file), but the static OpenSSL still refers to these functions: its
// shared-object loader (for engines and provider modules a configuration file may name) and its
// own BIO name lookups, which the agent never uses; likewise the resolver library's service-name
// lookups, which the agent never asks for (it passes ports as numbers). Wrapping sends those
// references here, so the C library's versions never enter the binary, and a call fails the way a
// missing facility does.

#include <netdb.h>

#include <cerrno>
#include <cstddef>

extern "C" {

void* __wrap_dlopen(const char* /*file*/, int /*mode*/) { return nullptr; }

void* __wrap_dlsym(void* /*handle*/, const char* /*name*/) { return nullptr; }

int __wrap_dlclose(void* /*handle*/) { return -1; }

char* __wrap_dlerror() {
  static char message[] = "loading shared objects is not supported by this static binary";
  return message;
}

int __wrap_dladdr(const void* /*address*/, void* /*info*/) { return 0; }

int __wrap_getaddrinfo(const char* /*node*/, const char* /*service*/, const addrinfo* /*hints*/,
                       addrinfo** result) {
  if (result != nullptr) {
    *result = nullptr;
  }
  return EAI_FAIL;
}

void __wrap_freeaddrinfo(addrinfo* /*list*/) {}

hostent* __wrap_gethostbyname(const char* /*name*/) { return nullptr; }

int __wrap_getnameinfo(const sockaddr* /*address*/, socklen_t /*length*/, char* /*host*/,
                       socklen_t /*host_length*/, char* /*service*/, socklen_t /*service_length*/,
                       int /*flags*/) {
  return EAI_FAIL;
}

servent* __wrap_getservbyname(const char* /*name*/, const char* /*proto*/) { return nullptr; }

int __wrap_getservbyport_r(int /*port*/, const char* /*proto*/, servent* /*result_buf*/,
                           char* /*buf*/, size_t /*buflen*/, servent** result) {
  *result = nullptr;
  return ENOENT;
}

}  // extern "C"
