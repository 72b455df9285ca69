#pragma once

// The daemon's work queues for work that may wait on something a client can
// hold up: device opens and their retries, unmounts of busy volumes, outside
// programs (mkfs, fsck, udevadm, lsof, FUSE programs) and children working
// in a user's folders. Such work never runs on the main thread, which keeps
// serving every other client meanwhile.
//
// Each queue runs its work one item at a time, in the order it was queued,
// on a thread of its own that ends when the queue is empty. Device work
// goes to the queue of the device's whole disk, so a disk and its
// partitions share one queue and the requests for one disk keep their
// order; other work goes to a queue named for what it touches (a user's
// folders, for instance).
//
// Work must not touch what belongs to the main thread (controllers,
// connections, commands, device slots): it hands its result back with
// RunLoop::main().perform(). The owner given with an item is only compared
// (who has work under way), never used.
//
// Threads: any.

#include <functional>
#include <string>

namespace kr::devicequeue {

// The queue of the kernel device `dev` (a disk or partition name): its
// whole disk's name; for a name the kernel does not know, the name itself.
std::string queueFor(const std::string &dev);

// The queue of the work in the folders of user `uid`.
std::string queueForUser(unsigned uid);

// Queues `work` on the queue `queue` (as queueFor or queueForUser name it),
// for `owner` (null: the daemon itself). Returns at once. False when no
// thread could be started for it (the work is then dropped; logged).
bool run(const std::string &queue, const void *owner, std::function<void()> work);

// Whether items for an owner other than `owner` are queued or running (the
// daemon's own, queued without an owner, do not count).
bool othersPending(const void *owner);

} // namespace kr::devicequeue
