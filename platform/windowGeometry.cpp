#include "platform/windowGeometry.h"

#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <algorithm>
#include <cmath>

namespace {

// A rectangle in 64 bits: the stored place is the file's number, unchecked, and the arithmetic
// on it must not overflow. `right` and `bottom` lie just outside it.
struct Span
{
    qint64 left, top, right, bottom;
};

Span span(const QRect &r)
{
    return {r.x(), r.y(), qint64(r.x()) + r.width(), qint64(r.y()) + r.height()};
}

bool overlaps(const Span &a, const Span &b)
{
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

double distance(const Span &a, const Span &b)
{
    const double dx = double(std::max<qint64>({0, a.left - b.right, b.left - a.right}));
    const double dy = double(std::max<qint64>({0, a.top - b.bottom, b.top - a.bottom}));
    return std::hypot(dx, dy);
}

// How far to move, along one axis, a group [groupStart, groupEnd) that holds a window
// [start, end) so that the group lies in [areaStart, areaEnd), moving as little as it can. A
// group larger than the area starts as near to the area's start as the window, kept inside,
// allows; a window larger than the area starts at the area's start, where its title bar is.
qint64 shiftInto(qint64 groupStart, qint64 groupEnd, qint64 start, qint64 end, qint64 areaStart,
                 qint64 areaEnd)
{
    const qint64 low = areaStart - start;
    const qint64 high = areaEnd - end;
    if (high < low)
        return low;
    if (groupEnd - groupStart > areaEnd - areaStart)
        return std::clamp(areaStart - groupStart, low, high);
    if (groupStart < areaStart)
        return areaStart - groupStart;
    if (groupEnd > areaEnd)
        return areaEnd - groupEnd;
    return 0;
}

QPoint contentOffset(const QWidget *window)
{
    if (auto *main = qobject_cast<const QMainWindow *>(window)) {
        if (const QWidget *central = main->centralWidget())
            return central->pos();
    }
    return QPoint();
}

QSize contentSize(const QWidget *window)
{
    if (auto *main = qobject_cast<const QMainWindow *>(window)) {
        if (const QWidget *central = main->centralWidget())
            return central->size();
    }
    return window->size();
}

} // namespace

std::int32_t availableHeight()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry().height() : 0;
}

QList<QRect> availableAreas()
{
    QList<QRect> areas;
    const QScreen *primary = QGuiApplication::primaryScreen();
    if (primary)
        areas << primary->availableGeometry();
    for (const QScreen *screen : QGuiApplication::screens()) {
        if (screen != primary)
            areas << screen->availableGeometry();
    }
    return areas;
}

namespace {

// The window's content, the whole window and the group of the window and its companion.
struct Layout
{
    Span content, outer, group;
};

Layout layout(QPoint place, QSize size, const QMargins &frame, const QRect &companion)
{
    const Span c{place.x(), place.y(), qint64(place.x()) + size.width(), qint64(place.y()) + size.height()};
    const Span outer{c.left - frame.left(), c.top - frame.top(), c.right + frame.right(), c.bottom + frame.bottom()};
    const Span with{c.left + companion.x(), c.top + companion.y(), c.left + companion.x() + companion.width(),
                    c.top + companion.y() + companion.height()};
    return {c, outer,
            {std::min(outer.left, with.left), std::min(outer.top, with.top), std::max(outer.right, with.right),
             std::max(outer.bottom, with.bottom)}};
}

QList<Span> spans(const QList<QRect> &areas)
{
    QList<Span> list;
    for (const QRect &area : areas) {
        if (!area.isEmpty())
            list << span(area);
    }
    return list;
}

QPoint fit(QPoint place, const Layout &l, const QList<Span> &areas)
{
    const Span *nearest = nullptr;
    for (const Span &area : areas) {
        if (!nearest || distance(l.outer, area) < distance(l.outer, *nearest))
            nearest = &area;
    }
    if (!nearest)
        return place; // no screen at all: nowhere better to go
    const qint64 dx = shiftInto(l.group.left, l.group.right, l.outer.left, l.outer.right, nearest->left, nearest->right);
    const qint64 dy = shiftInto(l.group.top, l.group.bottom, l.outer.top, l.outer.bottom, nearest->top, nearest->bottom);
    return QPoint(int(l.content.left + dx), int(l.content.top + dy));
}

} // namespace

QPoint placeOnScreens(QPoint place, QSize size, const QMargins &frame, int titleBar, const QRect &companion,
                      const QList<QRect> &areas)
{
    const Layout l = layout(place, size, frame, companion);
    const Span bar{l.outer.left, l.outer.top, l.outer.right, l.outer.top + std::max(titleBar, 1)};
    const QList<Span> list = spans(areas);
    for (const Span &area : list) {
        if (overlaps(bar, area))
            return place;
    }
    return fit(place, l, list);
}

QPoint fitOnScreens(QPoint place, QSize size, const QMargins &frame, const QRect &companion,
                    const QList<QRect> &areas)
{
    return fit(place, layout(place, size, frame, companion), spans(areas));
}

int windowCoordinate(qint64 value)
{
    return int(std::clamp<qint64>(value, -32768, 32767));
}

QRect contentGeometry(const QWidget *window)
{
    return QRect(window->geometry().topLeft() + contentOffset(window), contentSize(window));
}

void setContentLeft(QWidget *window, std::int32_t left)
{
    QRect g = window->geometry();
    g.moveLeft(windowCoordinate(qint64(left) - contentOffset(window).x()));
    window->setGeometry(g);
}

void setContentTop(QWidget *window, std::int32_t top)
{
    QRect g = window->geometry();
    g.moveTop(windowCoordinate(qint64(top) - contentOffset(window).y()));
    window->setGeometry(g);
}
