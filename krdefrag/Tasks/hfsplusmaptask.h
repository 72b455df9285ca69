#pragma once

// "MAP (-i|--cnid ID | -p|--path PATH)...": the catalog entry and extents of
// given folders and files, for use by hand. A folder prints
// "MAP,DIR,parent,id,path", a file "MAP,FILE,..." as SCAN prints it (dates as
// signed 32-bit numbers).

#include "krdefrag/Tasks/krdefragtask.h"

class HFSPlusMapTask : public KRDefragTask
{
public:
    HFSPlusMapTask(HFSPlusVolume &volume, const QFToolEventRef &event);

private:
    void map();
    KRStatus mapRecord(const hfs::HFSPlusCatalogRecord &record);
};
