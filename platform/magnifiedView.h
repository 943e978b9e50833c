#pragma once

#include <QImage>
#include <QRect>
#include <QSize>
#include <memory>
#include <optional>

class QWidget;

// How the magnified view reaches its window, whatever the platform: the X server's own view
// (the pixels never enter the program), else the program's drawing put through MIT-SHM, else
// Qt's backing store. The way is chosen once, for the window it is made for; a way the server
// refuses later gives way to the next one here, unseen by the window.
//
// One rule on every way: a picture is shown only when it may differ from the one on the
// screen: another rectangle or size, new pixels under the rectangle, an expose, a show after a
// hide, a change to or from black. Where the program draws, the new capture is compared with the
// capture the shown picture was made from; a source that knows when its screen changes is not
// even read while it has not. While the window is hidden nothing is captured or drawn.
class MagnifiedView
{
public:
    // For the top-level widget `window`, which forwards its paint, show and hide events and
    // asks paintsOnScreen() for its paint engine.
    explicit MagnifiedView(QWidget *window);
    ~MagnifiedView();
    MagnifiedView(const MagnifiedView &) = delete;
    MagnifiedView &operator=(const MagnifiedView &) = delete;

    // One refresh: the screen's `capture` rectangle (global device-independent coordinates,
    // as ScreenshotRect takes them) shown scaled over `size` of the window from its top-left
    // corner; no rectangle (no case) shows black.
    void refresh(const std::optional<QRect> &capture, QSize size);

    // The window's events.
    void paint();
    void shown();
    void hidden();
    // Whether the window is painted on the screen past Qt's paint engine.
    bool paintsOnScreen() const;

    // The picture the last refresh showed, of the window's size then. Where the server draws
    // the view it is read back from the server on demand, the capture scaled as the program
    // scales it: for tests, never for the refresh.
    QImage Backdrop() const;
    // Whether the view is drawn by the X server itself rather than in the program.
    bool drawnByServer() const;

private:
    class Private;
    std::unique_ptr<Private> d;
};
