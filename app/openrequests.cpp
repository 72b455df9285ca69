/*
 * Lets one running program receive the paths given to later starts, over D-Bus. openArguments()
 * picks the paths out of a command line. claim() exports the object and asks for the bus name;
 * when the name is taken, handOver() sends the paths to its owner over the same connection and
 * turns the reply into an exit status. On the owner's side the two static callbacks unpack the
 * message, run the stored handlers and reply.
 */
#include "app/openrequests.h"

#include "framework/runloopbus.h"

#include <systemd/sd-bus.h>

namespace kr::app {

// For "prog -key value a.txt" in "/home/u", the walk goes from index 1 to 3, stops at "a.txt" and
// yields "/home/u/a.txt". Once it has stopped, every remaining nonempty word is a path, even one
// with "-" or "=" in it. A first file name that holds "=" therefore counts as an option unless
// "--" comes before it.
std::vector<std::string> openArguments(const std::vector<std::string> &arguments,
                                       const std::string &workingFolder)
{
    // The same walk as the options' reading: it stops at "--" and at the
    // first word that neither starts with "-" nor holds "="; a "-key" takes
    // the next word as its value unless that starts with "-".
    size_t i = 1;
    const size_t count = arguments.size();
    while (i < count) {
        const std::string &word = arguments[i];
        if (word == "--") {
            ++i;
            break;
        }
        if (word.find('=') != std::string::npos) {
            ++i;
            continue;
        }
        if (word.empty() || word.front() != '-')
            break;
        // "-key = value" written as three words is skipped whole. The index may pass `count` when
        // the value is absent; both loops test `i < count`, so no word is read out of range.
        if (i + 1 < count && arguments[i + 1] == "=")
            i += 3;
        else if (i + 1 < count && !arguments[i + 1].empty() && arguments[i + 1].front() != '-'
                 && arguments[i + 1].find('=') == std::string::npos)
            i += 2;
        else
            ++i;
    }
    std::vector<std::string> paths;
    for (; i < count; ++i) {
        const std::string &word = arguments[i];
        if (word.empty())
            continue;
        if (word.front() == '/' || workingFolder.empty())
            paths.push_back(word);
        else if (workingFolder.back() == '/')
            paths.push_back(workingFolder + word);
        else
            paths.push_back(workingFolder + "/" + word);
    }
    return paths;
}

namespace {

// The reply's "b" tells the sender whether the handler took the items; without a handler it is
// false. A negative return makes sd-bus answer with an error instead.
int onOpenFiles(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto *handlers = static_cast<OpenRequests::Handlers *>(userdata);
    char **strv = nullptr;
    int r = sd_bus_message_read_strv(m, &strv);
    if (r < 0)
        return r;
    std::vector<std::string> paths;
    // sd_bus_message_read_strv() hands over both the strings and the array, so each string is
    // freed once copied and the array after the loop.
    for (char **p = strv; p && *p; ++p) {
        paths.emplace_back(*p);
        std::free(*p);
    }
    std::free(strv);
    bool opened = false;
    if (handlers->openFiles)
        opened = handlers->openFiles(paths);
    return sd_bus_reply_method_return(m, "b", int(opened));
}

int onActivate(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto *handlers = static_cast<OpenRequests::Handlers *>(userdata);
    if (handlers->activate)
        handlers->activate();
    return sd_bus_reply_method_return(m, "");
}

// The signatures must agree with what the callbacks read and reply: "as" in and "b" out for
// OpenFiles, nothing either way for Activate.
const sd_bus_vtable kOpenRequestsVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("OpenFiles", "as", "b", onOpenFiles, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Activate", "", "", onActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

} // namespace

OpenRequests::OpenRequests(std::string address)
    : m_address(std::move(address))
{}

OpenRequests::~OpenRequests() = default;

bool OpenRequests::open()
{
    if (m_bus)
        return true;
    m_bus = RunLoopBus::open(m_address);
    return m_bus != nullptr;
}

OpenRequests::Claim OpenRequests::claim(Handlers handlers)
{
    if (!open())
        return Claim::NoBus;
    // The vtable gets the address of m_handlers as its userdata, so the member is filled before
    // the object is registered. A repeated claim replaces the handlers in place and keeps the
    // existing slot.
    m_handlers = std::move(handlers);
    if (!(m_object && *m_object)
        && sd_bus_add_object_vtable(m_bus->bus(),
                                    m_object = m_bus->newSlot(),
                                    kKorvaneBusPath,
                                    kKorvaneBusInterface,
                                    kOpenRequestsVtable,
                                    &m_handlers)
               < 0)
        return Claim::NoBus;
    // Not queued: a second start must learn at once that the name is held.
    const int r = sd_bus_request_name(m_bus->bus(), kKorvaneBusName, 0);
    if (r == -EEXIST)
        return Claim::Taken;
    if (r < 0)
        return Claim::NoBus;
    return m_bus->serve() ? Claim::Owner : Claim::NoBus;
}

int OpenRequests::handOver(const std::vector<std::string> &paths)
{
    if (!open())
        return 1;
    sd_bus_message *call = nullptr;
    const char *member = paths.empty() ? "Activate" : "OpenFiles";
    int r = sd_bus_message_new_method_call(
        m_bus->bus(), &call, kKorvaneBusName, kKorvaneBusPath, kKorvaneBusInterface, member);
    if (r >= 0 && !paths.empty()) {
        std::vector<char *> strv;
        for (const auto &path : paths)
            strv.push_back(const_cast<char *>(path.c_str()));
        // sd-bus finds the end of the array by its null entry. The pointers borrow from `paths`,
        // which outlives the append.
        strv.push_back(nullptr);
        r = sd_bus_message_append_strv(call, strv.data());
    }
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The timeout is in microseconds: 120 * 1000 * 1000 is two minutes. A failure in building the
    // message skips the call and leaves the status at 1.
    if (r >= 0)
        // The first start answers from its main loop, which a start-up
        // step may hold for a while.
        r = sd_bus_call(m_bus->bus(), call, 120 * 1000 * 1000ULL, &error, &reply);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    int status = 1;
    if (r >= 0) {
        if (paths.empty()) {
            status = 0;
        } else {
            // sd-bus stores a "b" through an int pointer, so a bool would be too small here.
            int opened = 0;
            if (sd_bus_message_read(reply, "b", &opened) >= 0 && opened)
                status = 0;
        }
    }
    sd_bus_message_unref(reply);
    return status;
}

} // namespace kr::app
