#include "app/minimalrestart.h"

namespace kr::app {

namespace {

constexpr const char *kDefragmentToolID = "F3123E33-FD3C-4232-8E22-D67A9E507E05";
constexpr const char *kRepairToolID = "E1DF596A-21AC-4692-B800-E3CDC9BDE195";
constexpr const char *kSecondSentence
    = "During this time you will not be able to use your computer for other purposes.";

} // namespace

std::optional<Value::Dictionary> actionPlaylistForTool(const std::string &toolID)
{
    if (toolID == kDefragmentToolID)
        return Value::Dictionary{
            {"pid", Value(toolID)},
            {"actions", Value::array({Value(toolID), Value(kStartupRepairActionID)})},
            {"description",
             Value(std::string("In order to defragment the startup volume, the system must be "
                               "restarted into a minimal environment where Korvane has exclusive "
                               "access to the volume.\n\n")
                   + kSecondSentence)}};
    if (toolID == kRepairToolID)
        return Value::Dictionary{
            {"pid", Value(toolID)},
            {"actions", Value::array({Value(toolID)})},
            {"description",
             Value(std::string("In order to repair the startup volume, the system must be "
                               "restarted into a minimal environment where Korvane has exclusive "
                               "access to the volume.\n\n")
                   + kSecondSentence)}};
    return std::nullopt;
}

MinimalRestartPrompt::MinimalRestartPrompt(MinimalSystemBackend &backend, Alert alert)
    : m_backend(backend)
    , m_alert(std::move(alert))
{}

bool MinimalRestartPrompt::promptUserAndRebootToMinimalSystem(const Value::Dictionary &playlist,
                                                              const Value::Dictionary &settings)
{
    m_inProgress.store(false);
    const auto description = playlist.find("description");
    if (description == playlist.end()) {
        m_alert("Internal Failure",
                {"OK"},
                "A resource specification is missing, please contact support.");
        return false;
    }
    if (m_alert("Restart Required", {"Restart", "Cancel"}, description->second.toString()) != 0)
        return false;
    // The file is written without the text shown to the user.
    Value::Dictionary stored = playlist;
    stored.erase("description");
    bool written = false;
    try {
        written = m_backend.setMinimalSystemFiles(stored, settings);
    } catch (...) {
        written = false;
    }
    if (!written) {
        m_alert("Restart Canceled",
                {"OK"},
                "The auto-configuration file could not be written. Please verify your startup "
                "volume is not full.");
        return false;
    }
    m_inProgress.store(true);
    return true;
}

} // namespace kr::app
