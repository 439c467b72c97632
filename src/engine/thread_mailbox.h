// This platform's comms-thread wait and its thread-message queue.
#pragma once
#include <memory>
#include "engine/messages.h"

class ThreadMailbox : public EngineWaiter, public EngineMailbox {};

// Win32: MsgWaitForMultipleObjects and the thread's message queue (PostThreadMessageW).
// POSIX: poll() over the port's descriptors and an eventfd woken by post().
std::unique_ptr<ThreadMailbox> createThreadMailbox();
// Descriptors a POSIX mailbox holds: its wake-up eventfd.
inline constexpr int threadMailboxDescriptors = 1;
