#pragma once

// "BITMAP [-m] scale": the allocation bitmap scaled to one bit per group of
// `scale` blocks (1 when at least half the group is allocated), printed as
// upper-case hexadecimal lines of up to 4096 digits, then the first unused
// and the last used block. With "-m" the blocks below the first data block
// count as allocated.

#include "krdefrag/Tasks/krdefragtask.h"

class HFSPlusBitmapTask : public KRDefragTask
{
public:
    HFSPlusBitmapTask(HFSPlusVolume &volume, const QFToolEventRef &event);

private:
    void bitmap();
    KRStatus parseAllocationWithScale(uint32_t scale);

    bool m_maskMD = false;
};
