#pragma once

// The icon that stands for several items: a stack of up to four of their
// icons (eight while the rich-graphics flag is on), picked at random and
// drawn over each other in index order with falling opacity. Without the
// platform's blur and bloom filters the stack is always drawn plainly; the
// flag only raises the number of icons.
//
// Threads: main thread.

#include <QImage>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kr {

// Where the icon of an item comes from.
class ItemIconProvider
{
public:
    virtual ~ItemIconProvider() = default;
    // The item's icon, or a null image when it has none.
    virtual QImage iconForPath(const std::string &path) = 0;
};

// The desktop's icons for files and folders (QFileIconProvider) at 512
// pixels.
std::shared_ptr<ItemIconProvider> makeFileItemIconProvider();
// The installed provider (the desktop's until one is set); null restores it.
void setItemIconProvider(std::shared_ptr<ItemIconProvider> provider);

// The rich-graphics flag; the main controller sets it at start-up.
bool richGraphics();
void setRichGraphics(bool on);

// Draws a random index below `count`; null restores the C library's rand().
void setRandomIndexSource(std::function<size_t(size_t count)> source);

// The picture of several documents, for an empty selection.
QImage multipleDocumentsImage();

// multipleDocumentsImage() for no items, else fancyIconForMultipleItems.
QImage iconForMultipleItems(const std::vector<std::string> &paths);
// The stack (512 x 512); a single icon found is answered unchanged.
QImage fancyIconForMultipleItems(const std::vector<std::string> &paths);

} // namespace kr
