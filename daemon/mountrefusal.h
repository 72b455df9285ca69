#pragma once

// Mounts that other programs make: while a front end refuses a medium
// (its mount refusal set), the system's automounter must leave the medium
// alone too. The daemon writes a runtime udev rule for it,
// <KORVANE_ROOT>/run/udev/rules.d/90-korvane-refuse-<name>.rules, that marks
// the device (and, for a whole disk, its partitions) UDISKS_IGNORE=1, and
// removes the rule when the last refusal of that medium ends. Where udev
// runs, the devices are then told to re-read their properties (a "change"
// trigger, run on the disk's work queue); where it does not, only the file
// is written and removed.
//
// Refusals are counted per client and per medium; a client's refusals end
// with its connection. A refusal of a device that has gone can be lifted.
//
// Threads: main thread only.

#include <string>

namespace kr {

class Controller;

// The rule file of a device name.
std::string mountRefusalRulePath(const std::string &bsdName);

// One refusal more (refused) or one fewer for `controller`'s client. 0, or
// ENOENT for a device the kernel does not know, EINVAL for a removal without
// a refusal, or the errno of writing the rule.
int setMountRefused(const Controller *controller, const std::string &bsdName, bool refused);

// The client's connection ended: its refusals end.
void dropMountRefusalsOf(const Controller *controller);

// At the daemon's start: the rules that an earlier daemon left (it ended
// without lifting them) go; refusals that still matter are sent again by
// the front ends when they reconnect.
void clearStaleMountRefusals();

} // namespace kr
