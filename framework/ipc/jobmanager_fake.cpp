/*
 * Stands in for the system's job registry with plain files: a job exists when "<label>.plist" in
 * the folder can be read and decodes to a dictionary. Blessing copies the helper under the bare
 * label and then writes that property list, so the job appears only after its executable is in
 * place. The authorization argument is ignored. One mutex guards the counters, the planned
 * failures and the access to the property lists.
 */
#include "framework/ipc/ipcsocket.h"
#include "framework/ipc/jobmanager.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/plist.h"

#include <unistd.h>

namespace kr {

QMFakeJobManager::QMFakeJobManager(std::string folder)
    : m_folder(std::move(folder))
{}

std::string QMFakeJobManager::jobPath(const std::string &label) const
{
    return paths::join(m_folder, label + ".plist");
}

std::optional<Value> QMFakeJobManager::copyJobDictionary(const std::string &label)
{
    // The label becomes part of a file name, so one with a '/' is turned away before a path is
    // built from it.
    if (!ipcsocket::isValidServiceName(label))
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    Result<std::string> text = readFileText(jobPath(label));
    if (!text)
        return std::nullopt;
    Result<Value> job = decodePlist(*text);
    if (!job || !job->isDictionary())
        return std::nullopt;
    return std::move(job).value();
}

Status QMFakeJobManager::setJobDictionary(const std::string &label, const Value &job)
{
    if (!ipcsocket::isValidServiceName(label))
        return Error::posix(EINVAL, "Invalid job label.", label);
    Result<std::string> xml = encodeXmlPlist(job);
    if (!xml)
        return xml.error();
    if (Status made = makeDirectories(m_folder); !made)
        return made;
    std::lock_guard lock(m_mutex);
    return writeFileAtomic(jobPath(label), *xml);
}

Status QMFakeJobManager::blessJob(const std::string &label,
                                  const std::string &helperPath,
                                  const QMAuthorization &)
{
    {
        // Counts every call, including those made to fail. The lock must end with this block,
        // because setJobDictionary below takes the same non-recursive mutex.
        std::lock_guard lock(m_mutex);
        ++m_blesses;
        if (m_failBlesses > 0) {
            --m_failBlesses;
            // A planned code is returned unchanged, so kAuthorizationCanceled reaches the caller
            // as it would from a dismissed prompt; 0 selects a plain EIO.
            if (m_failCode != 0)
                return Error::make(
                    ErrorDomain::Korvane, m_failCode, "The job could not be registered.", label);
            return Error::posix(EIO, "The job could not be registered.", label);
        }
    }
    Result<std::string> helper = readFileText(helperPath);
    if (!helper)
        return helper.error();
    const std::string installed = paths::join(m_folder, label);
    if (Status made = makeDirectories(m_folder); !made)
        return made;
    if (Status written = writeFileAtomic(installed, *helper, 0755); !written)
        return written;
    // Has the same shape as the dictionary QMSystemdJobManager reads back from a unit file, with
    // the installed copy as the first argument.
    return setJobDictionary(label,
                            Value::dictionary({{"Label", Value(label)},
                                               {"ProgramArguments", Value::array({installed})}}));
}

Status QMFakeJobManager::removeJob(const std::string &label, const QMAuthorization &)
{
    std::lock_guard lock(m_mutex);
    // Counts attempts, so removing a job that does not exist raises it too.
    ++m_removes;
    if (::unlink(jobPath(label).c_str()) != 0)
        return Error::fromErrno("The job could not be removed.", label);
    return {};
}

void QMFakeJobManager::failBlesses(int count, int code)
{
    std::lock_guard lock(m_mutex);
    // Replaces what remains of an earlier plan instead of adding to it; a count of 0 cancels it.
    m_failBlesses = count;
    m_failCode = code;
}

int QMFakeJobManager::blessCount() const
{
    std::lock_guard lock(m_mutex);
    return m_blesses;
}

int QMFakeJobManager::removeCount() const
{
    std::lock_guard lock(m_mutex);
    return m_removes;
}

} // namespace kr
