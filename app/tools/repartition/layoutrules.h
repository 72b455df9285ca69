#pragma once

// The repartition tool's layout model without widgets or daemon: the rows of
// one device's partition map, the questions asked about a row, the rule that
// keeps 128 MiB free beside large partitions, where a new volume goes, how
// far a partition may shift, the limits and decisions of a resize, and the
// states of the tool's buttons.
//
// Units: starts and sizes of rows are 512-byte blocks; byte counts say so;
// sizes the user sees and types are gigabytes of 10^9 bytes held as doubles.
// Every function is pure: the engine feeds it its rows and acts on the
// answer. A row index outside the rows gives the default each function
// names; no question raises.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr::media {
class ExtFSMedia;
}

namespace kr::repartition {

inline constexpr uint64_t kGiB = 1073741824;
// The free space a partition of at least 1 GiB keeps beside it.
inline constexpr uint64_t kReserveBytes = 134217728;
inline constexpr int64_t kReserveBlocks = 262144;
// A free row of at least the reserve and less than this is the reserve itself.
inline constexpr uint64_t kReserveWindowEnd = 155189248;
// The smallest volume the tool adds.
inline constexpr uint64_t kMinVolumeBytes = 20971520;
inline constexpr double kMinSize = 0.02097152;
inline constexpr double kGB = 1e9;

// Partition schemes as the daemon numbers them; 4 (GPT with a hybrid MBR)
// is folded into GPT.
enum class Scheme : int { None = 0, APM = 1, GPT = 2, MBR = 3 };
struct SchemeInfo
{
    Scheme scheme = Scheme::None;
    bool bootcamp = false;
};
SchemeInfo schemeFromTableType(int64_t tableType);

// What the rules ask of the medium of a row (filled by the partition
// manager from the media model; all false/0 without a medium).
struct RowMedium
{
    bool present = false;
    bool hfsPlus = false;
    bool embeddedHFSPlus = false;
    bool coreStorageMember = false;
    bool mounted = false;
    bool blessed = false;
    bool canMount = false;
    bool hiddenHFS = false;
    int32_t fsType = 32767;
    uint32_t fsBlockSize = 0;
    uint64_t fsBlockCount = 0;
    int32_t smartStatus = 0;
    std::string bsdName;
    std::optional<std::string> volumeName;
    std::optional<std::string> mountPoint;
};

// One row of the partition map in disk order: a partition, or free space
// (type "Apple_Free", index below 1).
struct PartitionRow
{
    int64_t index = 0;
    std::string type;
    std::string name;
    int64_t start = 0; // blocks
    int64_t size = 0;  // blocks
    std::string bsdname;
    uint64_t flags = 0;
    std::string uuid;     // the GPT entry's unique GUID, when the daemon gave it
    std::string typeGuid; // the GPT entry's type GUID, when the daemon gave it
    // Added by the partition manager.
    bool bootable = false;
    std::string volumeName;
    std::string displayName;
    RowMedium medium;
    std::shared_ptr<media::ExtFSMedia> media;
    // Added by the engine.
    std::optional<int32_t> smart;
    std::optional<int64_t> freeBlocks;
    std::optional<int64_t> lastUsed;
};
using Rows = std::vector<PartitionRow>;

// The facts of a medium the rules ask about.
RowMedium rowMediumOf(const media::ExtFSMedia &medium);

// --- Row questions -------------------------------------------------------
const PartitionRow *rowAt(const Rows &rows, int row);
bool isFreeSpaceAtRow(const Rows &rows, int row);    // "Apple_Free"
bool isAppleHFSAtRow(const Rows &rows, int row);     // ends "_HFS" or "_HFSX"
bool isAppleUFSAtRow(const Rows &rows, int row);     // ends "_UFS"
bool isHiddenAtRow(const Rows &rows, int row);       // begins "Hidden"
bool isEFIAtRow(const Rows &rows, int row);          // "EFI System Partition", any case
uint64_t volumeSize(const Rows &rows, int row);      // bytes; 0 outside
uint64_t volumeStart(const Rows &rows, int row);     // bytes; 0 outside
uint64_t volumeUsedSpace(const Rows &rows, int row); // bytes; 0 without a sound free count
// The row's cached status, else its medium's (0 without one); -1 outside.
int32_t SMARTStatusAtRow(const Rows &rows, int row);
bool isTypeInvisible(Scheme scheme, const std::string *type);
bool isFirstVolumeAtBlock(Scheme scheme, const Rows &rows, int64_t start);
bool isReservedFreeSpaceAtRow(Scheme scheme, uint64_t deviceBytes, const Rows &rows, int row);
// Partition `index` of the disk the partition `bsdName` belongs to.
std::string makeBsdName(const std::string &bsdName, unsigned index);

// A byte count less the reserve (unchanged below it).
uint64_t KRBytesLessReserve(uint64_t bytes);

// --- The add and resize panels' limits -----------------------------------
// The selected row's volume summary (blocks; block size in bytes).
struct VolumeSummary
{
    int64_t totalBlocks = 0;
    int64_t embeddedStart = 0;
    int64_t embeddedTotalBlocks = 0;
    int64_t freeBlocks = 0;
    int32_t fsBlockSize = 0;
};

struct SizeLimits
{
    double addSize = 0;
    double maxSize = 0;
    double resizeMax = 0;
    double resizeSize = 0;
    double minSize = kMinSize;
    double minSizeForResize = kMinSize;
};
SizeLimits setMaxMinMediaSize(const Rows &rows, int row, bool resize, const VolumeSummary &summary);
// The value clamped between the bounds (below the minimum first).
double clampSize(double value, double minimum, double maximum);
// Whether a resize panel can be offered: the allocation block size is known.
bool canOfferResize(const VolumeSummary &summary);

// --- Add -------------------------------------------------------------------
// The partition types of the format menu's items, in order, and the items a
// scheme offers (indexes into that list).
const std::vector<std::string> &formatTypes();
struct FormatItem
{
    std::string title;
    std::string type;
};
std::vector<FormatItem> formatItems(Scheme scheme, bool exfatMaker);

struct AddPlacement
{
    bool fits = false;
    int64_t start = 0;  // blocks
    int64_t blocks = 0; // a multiple of 8
    uint64_t bytes = 0; // before rounding to blocks
};
// Where a volume of `addSize` GB goes in the free row `row`.
AddPlacement placeAdd(Scheme scheme, const Rows &rows, int row, double addSize);

// --- Shift -----------------------------------------------------------------
struct ShiftLimits
{
    int64_t maxShiftUp = 0; // bytes
    int64_t maxShiftDown = 0;
    int64_t spaceBefore = 0;
    int64_t spaceAfter = 0;
    bool neighbourReserve = false;
    // Empty when the partition can be shifted; else the refusal's message
    // (the alert's title is "The partition cannot be shifted.").
    std::string refusal;
};
ShiftLimits prepareShift(Scheme scheme, const Rows &rows, int row);
struct ShiftPreview
{
    int64_t newSpaceBefore = 0;
    int64_t newSpaceAfter = 0;
};
ShiftPreview previewShiftUp(const ShiftLimits &limits);
ShiftPreview previewShiftDown(const ShiftLimits &limits);
// The partition's new start (blocks) for a shift up (`direction` -1) or down (1).
int64_t shiftedStart(const ShiftLimits &limits, int64_t oldStart, int direction);

// The rows as they will be after a shift of the row `row` (for the shift
// pictures): the moved copy at its new start, the free space it leaves as
// one row, rows it now covers dropped. `moved` is the copy's position (-1
// without a valid row).
struct ShiftAfterList
{
    Rows rows;
    int moved = -1;
};
ShiftAfterList shiftAfterList(
    const Rows &rows, int row, bool up, const ShiftLimits &limits, const ShiftPreview &preview);

// --- Resize ----------------------------------------------------------------
enum class ResizeStep {
    Stop,         // beep: nothing to do, or too large
    Failed,       // "Resize Failed": the used extent is unknown or too large
    DefragNeeded, // ask "Defragment Needed"; then defragment first
    Go,
};
struct ResizeDecision
{
    ResizeStep step = ResizeStep::Stop;
    int64_t target = 0;    // blocks requested (raised to the used extent)
    double resizeSize = 0; // GB, after that raise
    bool shrink = false;
};
// oldBlocks: the row; nextBlocks: the row after (0 without one); usedBlocks:
// the blocks up to the last allocation block in use (asked only for a
// shrink: a function so a grow never reads the volume).
ResizeDecision decideResize(double resizeSize,
                            int64_t oldBlocks,
                            int64_t nextBlocks,
                            int64_t usedBlocks,
                            int32_t fsBlockSize);
// The blocks up to and including the last allocation block in use.
int64_t usedSectors(int64_t lastUsed, int32_t fsBlockSize);
// The smallest size a too full volume can take, GB.
double smallestResize(int64_t usedBlocks);
bool resizeTooSmall(double resizeSize, int64_t usedBlocks);
// The new size in blocks (a multiple of 8), a grow cut so that the reserve
// stays free.
int64_t resizeNewSize(Scheme scheme, const Rows &rows, int row, double resizeSize);

// The confirmations' warnings about Mac OS 9 start-up, which only an Apple
// partition map carries (empty otherwise).
std::string resizeStartupWarning(bool blessed, Scheme scheme);
std::string resetStartupWarning(bool anyBlessed, Scheme scheme);

// Whether an entry of the type can be made again after it was removed: the
// map names every type it can make; "Unknown" stands for a type it can't.
bool canRecreateType(const std::string &type);
// The type an entry of the row is made again with: its name, or for a type
// the map has no name for (a Linux file system's, say) the type GUID the
// listing gave. Empty when neither can be made again.
std::string recreatableType(const PartitionRow &row);

// --- Buttons ---------------------------------------------------------------
struct ButtonState
{
    std::string title;
    int tag = 0;
    bool enabled = false;
};
struct ButtonStates
{
    ButtonState addDelete;
    ButtonState hideRestore;
    bool shift = false;
    bool resize = false;
    bool misc = false;
    bool reset = true;
};
ButtonStates adjustSelectionUI(Scheme scheme, uint64_t deviceBytes, const Rows &rows, int selected);

// --- Row text and icon -------------------------------------------------------
enum class RowColour { Black, Red, Disabled };
// The name shown for a row (the memory entry's "volume_name" when given).
std::string partitionRowName(const PartitionRow &row, const std::string *memoryName);
RowColour partitionRowColour(const Rows &rows, int row);
// Which icon a row shows: free space's picture; else the icon given to the
// volume here (cached), the medium's own, the unknown partition's picture.
enum class RowIcon { None, Free, Cached, Own, Unknown };
RowIcon partitionRowIconSource(const Rows &rows, int row, bool hasCachedIcon, bool hasOwnIcon);
// The icon index after a step of +1 or -1 from `current` (-1: the device's
// own icon) among `count` icons.
int stepIcon(int current, int step, int count);

// --- Partition memory -----------------------------------------------------
// One partition's remembered facts.
struct MemoryEntry
{
    std::string volumeName;
    bool bootCapable = false;
    std::optional<int64_t> iconIndex;
};
// Partition start ("%lld") to entry. Entries are shared: a copy of the map
// edits the same entries, so edits inside an entry reach the partition
// manager's file while added, removed and moved entries stay in the copy.
using DriveMemory = std::map<std::string, std::shared_ptr<MemoryEntry>>;
std::shared_ptr<MemoryEntry> pdWithStart(DriveMemory &memory, int64_t start, bool create);
void pdRemoveWithKey(DriveMemory &memory, const std::string &key);
void pdMoveFrom(DriveMemory &memory, int64_t from, int64_t to);
std::string startKey(int64_t start);

} // namespace kr::repartition
