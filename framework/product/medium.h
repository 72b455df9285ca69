#pragma once

// What the product layer needs to know of a medium (a disk, partition or
// volume of the media model): the names it shows and reports, the key under
// which it is remembered and whether it is kept out of the interface. The
// media model's objects implement it; ProductMediumFake stands in for tests.

#include <string>

namespace kr {

class ProductMedium
{
public:
    virtual ~ProductMedium() = default;
    // Kernel device name ("sda", "nvme0n1p3", "loop0p1").
    virtual std::string bsdName() const = 0;
    virtual std::string displayName() const = 0;
    // 40 lower-case hexadecimal digits.
    virtual std::string persistentID() const = 0;
    // The medium is kept out of the interface: no alerts for it.
    virtual bool suppressedUI() const = 0;
};

class ProductMediumFake : public ProductMedium
{
public:
    ProductMediumFake(std::string bsdName,
                      std::string displayName,
                      std::string persistentID,
                      bool suppressedUI = false)
        : m_bsdName(std::move(bsdName))
        , m_displayName(std::move(displayName))
        , m_persistentID(std::move(persistentID))
        , m_suppressedUI(suppressedUI)
    {}
    std::string bsdName() const override { return m_bsdName; }
    std::string displayName() const override { return m_displayName; }
    std::string persistentID() const override { return m_persistentID; }
    bool suppressedUI() const override { return m_suppressedUI; }

private:
    std::string m_bsdName;
    std::string m_displayName;
    std::string m_persistentID;
    bool m_suppressedUI;
};

} // namespace kr
