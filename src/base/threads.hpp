// Every thread the library starts goes through start_named_thread, so that each one carries a
// name a debugger, `top -H` or a crash report shows ("velmoradb-..."), and the name is set in
// one way everywhere.
//
// Linux keeps at most 15 bytes of a thread name (kThreadNameMax); a longer name is cut, never
// left unset. Naming is best effort: a platform that refuses it leaves the thread unnamed and
// the thread runs all the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace velmoradb {

inline constexpr std::size_t kThreadNameMax = 15;

// Gives the calling thread `name`, cut to kThreadNameMax bytes. Never fails.
void name_this_thread(std::string_view name);

// Starts a thread that names itself `name` and then runs `body`. Throws std::system_error when
// the platform refuses a thread, as std::thread does; the caller decides what that means.
template <class Fn>
[[nodiscard]] std::thread start_named_thread(std::string name, Fn&& body) {
  return std::thread([name = std::move(name), body = std::forward<Fn>(body)]() mutable {
    name_this_thread(name);
    body();
  });
}

}  // namespace velmoradb
