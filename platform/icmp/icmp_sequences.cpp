// The sequence numbers of a handle: a ring of the free ones, oldest
// released first, and the waiter of each one in use. Pure bookkeeping under
// the handle's lock, with no socket.
#include <mutex>

#include "platform/icmp/icmp_socket.h"
#include "platform/icmp/icmp_system.h"
#include "platform/icmp/icmp_timing.h"

namespace icmp {

void reset_sequences(Handle& handle, std::uint16_t first) {
  for (std::size_t i = 0; i < SEQUENCE_NUMBERS; ++i) {
    handle.free_sequences[i] = static_cast<std::uint16_t>(first + i);
  }
  handle.free_head = 0;
  handle.free_count = SEQUENCE_NUMBERS;
}

bool register_waiter(Handle& handle, Waiter& waiter) {
  std::lock_guard<std::mutex> lock(handle.mutex);
  if (handle.free_count == 0) return false;
  // Numbers join the ring as their calls return, so the one at its head was
  // released first: if it still rests, so does every one behind it.
  std::uint16_t sequence = handle.free_sequences[handle.free_head];
  SequenceSlot& slot = handle.sequence_slots[sequence];
  if (!timing::sequence_rested(slot.released, now(*handle.calls))) return false;
  handle.free_head = (handle.free_head + 1) % SEQUENCE_NUMBERS;
  --handle.free_count;
  slot.waiter = &waiter;
  waiter.sequence = sequence;
  waiter.sequence_used = slot.released != Clock::time_point();
  waiter.sent.reset();
  waiter.previous = nullptr;
  waiter.next = handle.waiters;
  if (handle.waiters != nullptr) handle.waiters->previous = &waiter;
  handle.waiters = &waiter;
  ++handle.waiter_count;
  return true;
}

void unregister_waiter(Handle& handle, Waiter& waiter) {
  SequenceSlot& slot = handle.sequence_slots[waiter.sequence];
  slot.waiter = nullptr;
  // A number that was never sent with needs no rest; one that was keeps
  // the time it was released, which orders the ring.
  if (waiter.sent) slot.released = now(*handle.calls);
  handle.free_sequences[(handle.free_head + handle.free_count) % SEQUENCE_NUMBERS] =
      waiter.sequence;
  ++handle.free_count;
  if (waiter.previous != nullptr) waiter.previous->next = waiter.next;
  if (waiter.next != nullptr) waiter.next->previous = waiter.previous;
  if (handle.waiters == &waiter) handle.waiters = waiter.next;
  --handle.waiter_count;
}

Waiter* find_waiter(Handle& handle, std::uint16_t sequence) {
  return handle.sequence_slots[sequence].waiter;
}

}  // namespace icmp
