/*
 * Names the calling thread through pthread, from a shortened, null-terminated copy.
 */
#include "base/threads.hpp"

#include <pthread.h>

namespace velmoradb {

void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, kThreadNameMax));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace velmoradb
