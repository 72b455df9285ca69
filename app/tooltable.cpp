/*
 * Holds the fixed list of tools and a separate order for the perform animations. Each table row
 * joins a tool's title and description to its short name, its interface name, a device mask and an
 * identifier, and some rows add an animation name. Both lists are built on first use and handed
 * out by constant reference, so callers share one copy.
 */
#include "app/tooltable.h"

#include "platform/hooks.h"

namespace kr::app {

namespace {

// "Lorvex%C" and "Vigilor%C" with the trademark sign: not localized.
QString withTrademark(const char *name)
{
    // The sign U+2122 is not part of Latin-1, so fromLatin1() could not produce it from the name;
    // it is appended as a character of its own.
    return QString::fromLatin1(name) + QChar(0x2122);
}

// Row order is part of the contract: the Vigilor pane's test finds its tool by position 5, counted
// from zero. The third field must match the name an interface is registered under, as "AniVigilor"
// does in registerVigilorPane(). Titles and descriptions pass through localized() while the table
// is built, except the two names that carry the trademark sign. The last field is filled for
// Defrag, Scan, Duplicate and Shred only.
std::vector<ToolEntry> makeTable()
{
    using namespace DeviceMask;
    // clang-format off
    return {
        {localized("Information"), "drivedetails", "AniDrivedetails",
         localized("Display detailed information about your drives and volumes. Information displayed includes accurate size, free space available, S.M.A.R.T. Status, File System type, File/Folder counts, and much more."),
         0x8000701F, "C72F1147-F31C-438E-95A9-772B89DE9550", {}},
        {localized("Defrag"), "defrag", "AniDefrag",
         localized("Optimize your HFS volumes for maximum performance. Defrag will re-organize each file into a continuous area of your volume allowing your computer to perform less work while retreiving your files."),
         0x00018802, "F3123E33-FD3C-4232-8E22-D67A9E507E05", "defrag"},
        {withTrademark("Lorvex"), "recoverspace", "AniRecoverSpace",
         localized("Recover volume space by removing unused files, duplicate files, unused localizations and more."),
         0x20004A80, "8AFB0F51-E193-4DDA-B6AA-C1224789F555", {}},
        {localized("Repair"), "repair", "AniRepair",
         localized("Verify, Repair, or Rebuild the directory information on your HFS volumes. Use the verify function frequently to monitor the health of your volume's directory structures and use repair and rebuild as needed to correct potential problems."),
         0x00004802, "E1DF596A-21AC-4692-B800-E3CDC9BDE195", {}},
        {localized("Scan"), "scan", "AniScan",
         localized("Quickly scan each and every byte on your drive in search of hardware block errors. When found, the errors will cause the internal recovery mechanisms in your drive to de-allocate defective areas marking them as not-for-use by your computer."),
         0x0001941F, "09CF171A-391F-4DDD-BAA5-1E35737A3D1E", "scan"},
        {withTrademark("Vigilor"), "vigilor", "AniVigilor",
         localized("Monitor your drives and volumes in the background for reliability and performance, alerting you of possible issues before they become problems."),
         0x40000000, "0FECDD36-5C48-46BB-A54E-4C920243DEBB", {}},
        {localized("Integrity Check"), "integrity", "AniIntegrity",
         localized("Perform long term integrity tests on your drives. These tests are similar to those used by the drive manufacturer to ensure long-term reliability of your drive."),
         0x0001840B, "9EBB4935-A1E4-4288-9718-878C29B13385", {}},
        {localized("Initialize"), "initialize", "AniInitialize",
         localized("Quickly erase a drive and create a new HFS+ volume on a drive making it empty and ready to use by your computer."),
         0x00018009, "CCEA95B3-6470-459D-9B89-FAFBAE636146", {}},
        {localized("Repartition"), "repartition", "AniRepartition",
         localized("Adjust the partition layout of your drives without re-initializing by Expanding, Shrinking, Adding, Deleting, Hiding, or Revealing volumes."),
         0x00018001, "DDF0E6EA-F6C7-4FD5-BAD0-239712A64903", {}},
        {localized("Duplicate"), "duplicate", "AniDuplicate",
         localized("Quickly make an exact copy of one drive to another. Optionally copy a drive to a new disk image file."),
         0x0001E01B, "11C93D55-906E-433B-BE54-AD7F6EF1CFDA", "duplicate"},
        {localized("Shred"), "shred", "AniShred",
         localized("Securely erase files, folders and drives by overwriting all data with a secure pattern strength of your choice."),
         0x000088EB, "22EEF053-56E8-4474-B039-7FED60E0D95B", "shred"},
        {localized("Benchtest"), "bench", "AniBenchmark",
         localized("Perform speed tests on your drives and volumes to compare with stored results from this or other computers. Comparisons are displayed in raw-data format or one of two selectable graph layouts."),
         0x0001840B, "7A8DD5B3-ADC0-40FA-B3B9-7933E9A565A4", {}},
        {localized("Sector Edit"), "sectedit", "AniSectedit",
         localized("Edit the raw data of a drive, volume or file. For expert use only."),
         0x0001812B, "8CBE8A5B-DE6F-48FC-BC97-001D548DDEBE", {}},
    };
    // clang-format on
}

} // namespace

// The reference stays valid until the program's statics are destroyed, so callers may keep
// pointers to entries.
const std::vector<ToolEntry> &toolTable()
{
    // Built once, on the first call, and C++ guards that initialization against concurrent
    // callers. The texts keep the language in force at that moment; a later change of language
    // does not reach them.
    static const std::vector<ToolEntry> s_table = makeTable();
    return s_table;
}

const std::vector<QString> &performAnimationOrder()
{
    // The same four names as in the last field of the table rows, but in another order: the table
    // has defrag, scan, duplicate, shred at positions 1, 4, 9 and 10. An index into this list is
    // therefore not a table index, and a name changed in one place has to be changed in the other.
    static const std::vector<QString> s_order = {"duplicate", "shred", "scan", "defrag"};
    return s_order;
}

} // namespace kr::app
