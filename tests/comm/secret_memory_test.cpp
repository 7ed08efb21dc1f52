// What a Login leaves in memory: once the call is answered, no heap block
// that our code allocated holds the password, read or freed. The call goes
// over a real socket to the control server (request bytes, decoding, the
// handler, the stored token) in front of the handler tests' fakes.
//
// AddressSanitizer keeps freed blocks unused for a while and tells who
// allocated each, so a copy that was freed without being wiped is still
// there to be found and can be told from gRPC's own buffers of the message,
// which are gRPC's to keep. Without it the test is skipped.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "comm/decode.hpp"
#include "comm/handler_fixture.hpp"
#include "comm/mod.hpp"
#include "comm/server.hpp"
#include "support/control_client.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define TK_HAVE_ASAN 1
#endif

namespace tarvik::comm::testing {
namespace {

#ifdef TK_HAVE_ASAN

// A buffer outside the heap, so the scan neither finds nor disturbs it.
class MappedBuffer {
 public:
  explicit MappedBuffer(std::size_t size)
      : size_(size), data_(static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
  ~MappedBuffer() { ::munmap(data_, size_); }
  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool holds(std::uintptr_t address) const {
    auto first = reinterpret_cast<std::uintptr_t>(data_);
    return address >= first && address < first + size_;
  }

 private:
  std::size_t size_;
  char* data_;
};

// Addresses in this process's writable memory where `needle` begins, but
// for `skip`.
std::vector<std::uintptr_t> find_in_memory(std::string_view needle, const MappedBuffer& skip) {
  std::vector<std::uintptr_t> found;
  MappedBuffer chunk(1 << 20);
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::uintptr_t first = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &first, &end, perms) != 3) continue;
    // Writable memory only; the sanitizer's shadow and reserved spaces are
    // too large to be blocks of anyone's.
    if (perms[0] != 'r' || perms[1] != 'w' || end - first > (std::uintptr_t{1} << 32)) continue;
    if (line.find("[vvar]") != std::string::npos || skip.holds(first) || chunk.holds(first)) continue;
    for (std::uintptr_t at = first; at < end;) {
      const std::size_t want = std::min<std::uintptr_t>(chunk.size(), end - at);
      const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      std::string_view text(chunk.data(), static_cast<std::size_t>(got));
      for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) {
        found.push_back(at + pos);
      }
      // Overlap the chunks so a copy across their border is seen.
      const auto step = static_cast<std::uintptr_t>(got);
      at += step == want && at + step < end && step > needle.size() ? step - needle.size() + 1 : step;
    }
  }
  ::close(mem);
  return found;
}

std::string module_of(void* pc) {
  Dl_info info{};
  if (::dladdr(pc, &info) == 0 || info.dli_fname == nullptr) return "?";
  return info.dli_fname;
}

// Who allocated the heap block at `address`: the first frame of its
// allocation outside the sanitizer and the C and C++ runtimes, as its module
// and its symbolized frame. Empty for memory that is no heap block.
struct Allocation {
  std::string module;
  std::string frame;
};
std::optional<Allocation> allocation_of(std::uintptr_t address) {
  char kind[32] = {};
  void* region = nullptr;
  std::size_t region_size = 0;
  const char* found = __asan_locate_address(reinterpret_cast<void*>(address), kind, sizeof kind, &region,
                                            &region_size);
  if (found == nullptr || std::string_view(found) != "heap") return std::nullopt;
  void* trace[64] = {};
  int thread = 0;
  const std::size_t frames = __asan_get_alloc_stack(reinterpret_cast<void*>(address), trace, 64, &thread);
  auto function_of = [&](std::size_t i) {
    char name[512] = {};
    __sanitizer_symbolize_pc(trace[i], "%f", name, sizeof name);
    return std::string(name);
  };
  for (std::size_t i = 0; i < frames; ++i) {
    std::string module = module_of(trace[i]);
    // The C++ library's templates are compiled into whichever module uses
    // them: a frame in std:: is the caller's helper, not the caller.
    const std::string function = function_of(i);
    const auto name_start = function.starts_with("void ") ? 5 : 0;  // a template's return type comes first
    const std::string_view name = std::string_view(function).substr(name_start);
    const bool runtime = module.find("libasan") != std::string::npos || module.find("libstdc++") != std::string::npos ||
                         module.find("libc.so") != std::string::npos || name.starts_with("std::") ||
                         name.starts_with("__gnu_cxx::") || name.starts_with("operator new");
    if (runtime) continue;
    // A few frames from there on, to find the code in a failure message.
    std::string where;
    for (std::size_t k = i; k < frames && k < i + 6; ++k) {
      char frame[512] = {};
      __sanitizer_symbolize_pc(trace[k], "%F %L", frame, sizeof frame);
      where += std::string(k == i ? "" : " <- ") + frame;
    }
    return Allocation{std::move(module), std::move(where)};
  }
  return Allocation{"?", "?"};
}

std::string this_program() {
  char path[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

class SecretMemoryTest : public HandlerFixture {};

TEST_F(SecretMemoryTest, NoBlockOfOursHoldsThePasswordOnceALoginIsAnswered) {
  // Made at run time, so no copy of it lies in the program's data; the one
  // the scan looks for stays outside the heap.
  MappedBuffer needle_buffer(4096);
  std::mt19937_64 random(std::random_device{}());
  const std::string made = fmt::format("pw-{:016x}{:016x}-end", random(), random());
  std::memcpy(needle_buffer.data(), made.data(), made.size());
  OPENSSL_cleanse(const_cast<char*>(made.data()), made.size());
  const std::string_view password(needle_buffer.data(), made.size());

  client_->on_login = [](std::string_view, const util::Secret&) -> client::ApiResult<types::Token> {
    types::Token t;
    t.id = "tok-new";
    t.secret = util::Secret::from_text("fresh-secret");
    t.generated = util::UtcTime::from_unix(1740819600).value();
    t.email = "user@example.com";
    return t;
  };
  {
    auto server = serve_comm(std::shared_ptr<ServiceComm>(impl_.get(), [](ServiceComm*) {}),
                             ServeOptions{dir_.at("s"), ::geteuid()});
    ASSERT_TRUE(server) << server.error().display();
    ::tarvik::testing::ControlClient client(dir_.at("s"));
    api::LoginRequest request;
    request.set_username("user@example.com");
    request.set_password(std::string(password));
    std::vector<std::string> body(1);
    ASSERT_TRUE(request.SerializeToString(&body[0]));
    wipe_strings(request);
    auto reply = client.raw("/syncservice.ServiceComm/Login", body);
    OPENSSL_cleanse(body[0].data(), body[0].size());
    ASSERT_EQ(reply.status.code, StatusCode::OK) << reply.status.message;
    ASSERT_TRUE(stored_token().has_value()) << "the login went through";
  }

  const auto program = std::filesystem::path(this_program()).filename();
  std::vector<std::string> ours, theirs;
  for (auto address : find_in_memory(password, needle_buffer)) {
    auto allocation = allocation_of(address);
    if (!allocation) continue;  // a dead frame of a stack, not a block
    std::string where = fmt::format("{:#x} allocated at {} ({})", address, allocation->frame, allocation->module);
    const bool by_us = std::filesystem::path(allocation->module).filename() == program;
    (by_us ? ours : theirs).push_back(std::move(where));
  }
  EXPECT_THAT(ours, ::testing::IsEmpty());
  // What a library keeps of the message is its own; shown for the record.
  for (const auto& where : theirs) std::cout << "left by a library: " << where << "\n";
}

#else

TEST(SecretMemoryTest, NoBlockOfOursHoldsThePasswordOnceALoginIsAnswered) {
  GTEST_SKIP() << "needs AddressSanitizer to tell who allocated a freed block";
}

#endif

}  // namespace
}  // namespace tarvik::comm::testing
