#include "platform/portal/streamPlaces.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

// KDE Plasma 5.27's portal (xdg-desktop-portal-kde with KWin 5.27) gives each stream a size and
// no position; Plasma 6's, like GNOME's, gives both. What it does, as seen on a real KWin 5.27
// with two outputs of 1280 x 800 logical pixels side by side, at scale 1 and at scale 2:
// - A monitor's stream is as large as the monitor's device pixels (2560 x 1600 at scale 2),
//   while X11 programs count the monitor's logical pixels (Xwayland's screen is 2560 x 800
//   either way), so a stream can have more pixels than its monitor has on the X side, by the
//   monitor's scale factor. Its cursor positions count the stream's pixels, and only the stream
//   of the monitor under the pointer sends any.
// - "Full Workspace", offered where there are several monitors, is one stream of the whole
//   desktop's logical size (2560 x 800 at both scales).
// - The streams come in the order of the portal's list of chosen monitors: the list kept with the
//   permission when it restores one (a list naming the right monitor first gave the right
//   monitor's stream first), and when its dialog asks, the order of a hash set of the rows chosen
//   (as the portal's 5.27 source has it), which is the order that list is then kept in. The order
//   therefore says nothing of which monitor a stream shows.
// So a stream is placed by its size alone: on the monitor whose size, times one of the scale
// factors Plasma offers (steps of 5 %, up to 3), is the stream's. One stream and one monitor need
// no rule: the stream is that monitor, its ratio whatever the sizes give. Where the sizes do not
// tell (two streams of monitors of one size, say), the streams are not placed at all: a view of
// the wrong monitor would be worse than none.

namespace portal {

namespace {

// Plasma's scale factors, in twentieths.
constexpr int kFirstScale = 10; // 50 %
constexpr int kLastScale = 60;  // 300 %

// Whether a stream of `pixels` can show a monitor of `screen` (its size on the X side) at one of
// Plasma's scale factors: the monitor's logical size is its device size divided by the factor,
// rounded, so each side may be one pixel off.
bool fits(QSize pixels, QSize screen)
{
    if (pixels.isEmpty() || screen.isEmpty())
        return false;
    for (int k = kFirstScale; k <= kLastScale; ++k) {
        const std::int64_t w = std::int64_t(screen.width()) * k, h = std::int64_t(screen.height()) * k;
        if (std::llabs(w - std::int64_t(pixels.width()) * 20) <= 20
            && std::llabs(h - std::int64_t(pixels.height()) * 20) <= 20)
            return true;
    }
    return false;
}

// Counts the ways (up to two) to give each stream of `unplaced` a monitor of its own that it fits,
// from stream `i` on; the first way found is kept in `chosen`.
int assignments(const std::vector<std::vector<int>> &fitting, std::size_t i, std::vector<int> &current,
                std::vector<bool> &taken, std::vector<int> &chosen)
{
    if (i == fitting.size()) {
        if (chosen.empty())
            chosen = current;
        return 1;
    }
    int found = 0;
    for (const int screen : fitting[i]) {
        if (taken[std::size_t(screen)])
            continue;
        taken[std::size_t(screen)] = true;
        current[i] = screen;
        found += assignments(fitting, i + 1, current, taken, chosen);
        taken[std::size_t(screen)] = false;
        if (found > 1)
            break;
    }
    return found;
}

} // namespace

bool placeStreams(QList<SharedMonitor> &streams, const QList<QRect> &screens)
{
    std::vector<qsizetype> unplaced;
    for (qsizetype i = 0; i < streams.size(); ++i) {
        if (!streams.at(i).placed)
            unplaced.push_back(i);
    }
    if (unplaced.empty())
        return true;
    if (screens.isEmpty())
        return false;

    // One stream, one monitor: whatever its size.
    if (unplaced.size() == 1 && screens.size() == 1) {
        streams[unplaced.front()].area = screens.first();
        streams[unplaced.front()].placed = true;
        return true;
    }

    // One stream that shows the whole desktop, and not only one of its monitors.
    if (unplaced.size() == 1) {
        QRect desktop;
        for (const QRect &s : screens)
            desktop |= s;
        SharedMonitor &stream = streams[unplaced.front()];
        bool monitor = false;
        for (const QRect &s : screens)
            monitor = monitor || fits(stream.area.size(), s.size());
        if (!monitor && fits(stream.area.size(), desktop.size())) {
            stream.area = desktop;
            stream.placed = true;
            return true;
        }
    }

    if (unplaced.size() > std::size_t(screens.size()))
        return false;
    std::vector<std::vector<int>> fitting(unplaced.size());
    for (std::size_t i = 0; i < unplaced.size(); ++i) {
        for (int s = 0; s < int(screens.size()); ++s) {
            if (fits(streams.at(unplaced[i]).area.size(), screens.at(s).size()))
                fitting[i].push_back(s);
        }
    }
    std::vector<int> current(unplaced.size(), -1), chosen;
    std::vector<bool> taken(std::size_t(screens.size()), false);
    if (assignments(fitting, 0, current, taken, chosen) != 1)
        return false;
    for (std::size_t i = 0; i < unplaced.size(); ++i) {
        streams[unplaced[i]].area = screens.at(chosen[i]);
        streams[unplaced[i]].placed = true;
    }
    return true;
}

} // namespace portal
