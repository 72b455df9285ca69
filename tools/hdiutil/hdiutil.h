#pragma once

// The image tool the space-recovery pane runs with the argument vectors of
// its archive steps. On Linux a user cannot mount an image, so the working
// "image" is a folder the daemon fills and the archive a squashfs image the
// daemon makes:
//
//   create -puppetstrings -fs F -volName NAME -megabytes M -type T
//          -imageKey KEY=VALUE PATH
//       makes the working folder PATH (mode 0700); an existing path fails.
//   attach PATH -puppetstrings -noverify -nobrowse -noautoopen
//          -mountpoint MOUNTPOINT
//       checks that MOUNTPOINT (the working folder itself) is an empty
//       folder of the user, not a link; nothing is mounted.
//   convert PATH -puppetstrings -format UDRO -ov -o ARCHIVE
//       asks the daemon for the archive image of PATH at ARCHIVE and prints
//       its progress as "PERCENT:" values above 0, then "PERCENT:-1" before
//       the image is checked.
//
// Options are read strictly: an option that takes a value always takes the
// next argument, even one beginning with "-"; unknown options, missing
// values and extra arguments are usage errors. Exit status 0 on success, 1
// on any failure (with a line on standard error).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kr::hdiutil {

struct Invocation
{
    std::string verb;
    std::string path;
    std::map<std::string, std::string> values; // "-volName" -> value, ...
    std::vector<std::string> flags;            // "-puppetstrings", ...
};

// The invocation, or none with `error` set.
std::optional<Invocation> parse(const std::vector<std::string> &arguments, std::string &error);

// The verbs; `out` gets standard output's lines, `err` standard error's.
using Printer = std::function<void(const std::string &line)>;
int create(const Invocation &call, const Printer &out, const Printer &err);
int attach(const Invocation &call, const Printer &out, const Printer &err);

// The daemon as "convert" sees it: starts the job and calls `progress`
// with each report until the end; the end's dictionary, with "error" when
// the image was not made.
struct ImageService
{
    std::function<bool(const std::string &folder,
                       const std::string &archive,
                       std::function<void(double percent, bool verifying)> progress,
                       std::string &failure)>
        makeImage;
};
int convert(const Invocation &call,
            const ImageService &service,
            const Printer &out,
            const Printer &err);

// The daemon's image job through the process's connection to it.
ImageService daemonImageService();

int run(const std::vector<std::string> &arguments, const Printer &out, const Printer &err);

} // namespace kr::hdiutil
