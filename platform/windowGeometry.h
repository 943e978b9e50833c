#pragma once

#include <QList>
#include <QMargins>
#include <QRect>
#include <cstdint>

class QWidget;

// The program's windows give their Left, Top, Width and Height as those of their content: on a
// window with a menu bar inside its frame, the part below the menu bar, so that positions and
// heights mean the same whichever way the platform draws menu bars.
QRect contentGeometry(const QWidget *window);
void setContentLeft(QWidget *window, std::int32_t left);
void setContentTop(QWidget *window, std::int32_t top);

// The available height of the first screen (0 when there is none).
std::int32_t availableHeight();

// The available areas of all screens, the first screen's first.
QList<QRect> availableAreas();

// Where a window is put so that the user can reach it. `place` and `size` are where its content
// would stand and its size, `frame` what the whole window adds round it (above: the title bar and
// the menu bar, as far as they are known), `titleBar` the height of the strip at the window's top
// that the user takes it by, `companion` a window that goes with it, relative to the content's
// top-left corner. When that strip (at least one row) lies on one of `areas`, the place is kept.
// Otherwise the window comes onto the area nearest to it, whole, moving no further than it must;
// the companion comes with it as far as that area holds both. Returns the content's top-left.
QPoint placeOnScreens(QPoint place, QSize size, const QMargins &frame, int titleBar, const QRect &companion,
                      const QList<QRect> &areas);
// The moving part of placeOnScreens() alone: onto the nearest area, whole.
QPoint fitOnScreens(QPoint place, QSize size, const QMargins &frame, const QRect &companion,
                    const QList<QRect> &areas);

// X11 carries window positions as 16-bit numbers; a position beyond that would wrap around (and
// overflow Qt's rectangle arithmetic long before 2^31), so it is held at the edge of the range
// instead: still far off the screen, where it was asked to be.
int windowCoordinate(qint64 value);

// Left, Top, Width and Height as above, and the setting of Left and Top, for a window class
// built on the Qt window class `Base`.
template <class Base>
class ContentGeometry : public Base
{
public:
    using Base::Base;

    std::int32_t Left() const { return contentGeometry(this).x(); }
    std::int32_t Top() const { return contentGeometry(this).y(); }
    std::int32_t Width() const { return contentGeometry(this).width(); }
    std::int32_t Height() const { return contentGeometry(this).height(); }
    void setLeft(std::int32_t left) { setContentLeft(this, left); }
    void setTop(std::int32_t top) { setContentTop(this, top); }
};
