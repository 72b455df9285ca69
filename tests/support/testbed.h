#pragma once

// The shared test bed for disk work. Include this one header in a test.
//
//   TempDir           a folder under /tmp, removed with everything in it when
//                     the object goes (set KR_KEEP_TEMP=1 to keep it).
//   makeSparseImage   a sparse image file of a given size in bytes.
//   runCommand        runs a shell command; answers exit status, stdout and
//                     stderr. shellQuote() quotes a path for it.
//   KR_REQUIRE_ROOT() / KR_REQUIRE_LOOP() / KR_REQUIRE_FUSE() /
//   KR_REQUIRE_PROGRAM(name) / KR_SKIP_IF_FAILED(result)
//                     skip the running GoogleTest test with a stated reason.
//   LoopDevice        a loop device over an image (read-only, 4096-byte
//                     sectors, direct I/O as options); addPartitions() makes
//                     the /dev/loopNpK nodes with partx; always detached.
//   FaultMap          512-byte sectors that fail reads, fail writes, answer
//                     slowly, fail their first n reads or fail reads until
//                     rewritten, as the text the faulty disk reads.
//   FaultyDisk        an image served through FUSE by kr-faultydisk with a
//                     FaultMap; attachLoop() puts a loop device on top to get
//                     a block device with real I/O errors. Records writes.
//   testbedLeftovers  loop devices and mounts this process made and did not
//                     remove (empty text when all is clean).
//   usePrivateMountNamespace
//                     the program's mounts in a namespace of its own, unseen
//                     by other programs' daemons (and theirs by it).
//
// A typical disk test:
//
//   TEST(Thing, ReadsAPartition)
//   {
//       KR_REQUIRE_LOOP();
//       kr::test::TempDir dir;
//       ASSERT_TRUE(kr::test::makeSparseImage(dir.file("disk.img"), 64 << 20));
//       ASSERT_EQ(kr::test::runCommand("sgdisk -n 1:2048:0 " + dir.file("disk.img")).status, 0);
//       auto loop = kr::test::LoopDevice::attach(dir.file("disk.img"));
//       KR_SKIP_IF_FAILED(loop);
//       auto parts = loop->addPartitions();   // {"/dev/loopNp1"}
//       ...
//   }
//
// Test programs that use loop devices or FUSE take the CTest resource lock
// "loop": kr_add_tests(<name> ... RESOURCE_LOCK loop).

#include "tests/support/command.h"
#include "tests/support/faultmap.h"
#include "tests/support/faultydisk.h"
#include "tests/support/loopdevice.h"
#include "tests/support/mountns.h"
#include "tests/support/skip.h"
#include "tests/support/tempdir.h"
