#include "platform/icmp/icmp_system.h"

#include <atomic>

namespace icmp {
namespace {

const SystemCalls REAL_CALLS = {
    ::socket, ::setsockopt, ::sendmsg, ::recvmsg, ::poll,
};

std::atomic<const SystemCalls*> g_calls{&REAL_CALLS};

}  // namespace

const SystemCalls& system_calls() { return *g_calls.load(std::memory_order_acquire); }

void set_system_calls(const SystemCalls* calls) {
  g_calls.store(calls != nullptr ? calls : &REAL_CALLS, std::memory_order_release);
}

}  // namespace icmp
