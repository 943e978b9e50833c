#include "platform/magnifiedView.h"
#include "platform/capture.h"
#include "platform/scaleNearest.h"
#include "platform/x11/serverView.h"
#include "platform/x11/windowOutput.h"

#include <QPainter>
#include <QWidget>
#include <cmath>
#include <cstring>

namespace {

// Whether two captures hold the same pixels; two missing ones are the same black.
bool samePixels(const QImage &a, const QImage &b)
{
    if (a.isNull() || b.isNull())
        return a.isNull() == b.isNull();
    if (a.size() != b.size() || a.format() != b.format())
        return false;
    if (a.constBits() == b.constBits())
        return true;
    const size_t row = size_t(a.width()) * size_t(a.depth() / 8);
    if (a.bytesPerLine() == b.bytesPerLine() && size_t(a.bytesPerLine()) == row)
        return std::memcmp(a.constBits(), b.constBits(), size_t(a.sizeInBytes())) == 0;
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.constScanLine(y), b.constScanLine(y), row) != 0)
            return false;
    }
    return true;
}

} // namespace

class MagnifiedView::Private
{
public:
    explicit Private(QWidget *window) : widget_(window)
    {
        if (captureOnXServer())
            server_ = ServerView::create(widget_);
        if (!server_)
            output_ = WindowOutput::create(widget_);
        if (server_ || output_)
            widget_->setAttribute(Qt::WA_PaintOnScreen);
    }

    void refresh(const std::optional<QRect> &capture, QSize size)
    {
        request_ = capture;
        size_ = size;
        if (hidden_)
            return; // nothing captured or drawn for a window nobody sees
        show(stale_);
        stale_ = false;
    }

    // The last refresh's rectangle as the screen shows it now; `again` shows it even where the
    // window already holds that picture.
    void show(bool again)
    {
        if (server_) {
            captureOnServer();
            if (!widget_->isVisible() || server_->show(size_, again))
                return;
            drawInProgram();
            again = true;
        }
        if (makePicture() || again)
            present();
    }

    void paint()
    {
        if (stale_) {
            // Shown again after a hide: the screen as it is now, never the picture from before.
            stale_ = false;
            if (server_) {
                captureOnServer();
                if (server_->show(size_, true))
                    return;
                drawInProgram();
            }
            makePicture();
        } else if (server_) {
            if (server_->repaint())
                return;
            drawInProgram();
            makePicture();
        }
        if (output_) {
            putBackdrop();
            return;
        }
        QPainter painter(widget_);
        paintBackdrop(painter);
    }

    // The last refresh's rectangle copied on the server, or none for black.
    void captureOnServer()
    {
        if (request_)
            server_->capture(*request_);
        else
            server_->dropCapture();
    }

    void hidden()
    {
        hidden_ = true;
        stale_ = true;
    }

    void shown() { hidden_ = false; }

    QImage Backdrop() const
    {
        if (!server_)
            return backdrop_;
        QImage picture(size_, QImage::Format_RGB32);
        const QImage capture = server_->capturedPicture();
        if (capture.isNull())
            picture.fill(Qt::black);
        else
            drawScaledNearest(capture, picture);
        return picture;
    }

    // The server refused the view: from now on the program draws it.
    void drawInProgram()
    {
        server_.reset();
        output_ = WindowOutput::create(widget_);
        widget_->setAttribute(Qt::WA_PaintOnScreen, output_ != nullptr);
        made_ = false;
    }

    // A new backdrop from the last refresh's rectangle, unless the one there is shows what a
    // new one would: then nothing. Whether there is a new one.
    bool makePicture()
    {
        QImage capture;
        if (request_) {
            CaptureSource &source = captureSource();
            const std::optional<std::uint64_t> version = source.pixelsVersion();
            if (made_ && version && version == cutVersion_ && request_ == cutRect_ && size_ == backdrop_.size())
                return false; // nothing new on the screen since this very rectangle was cut
            const QRect r = *request_;
            capture = source.ScreenshotRect(r.x(), r.y(), r.width(), r.height());
            cutVersion_ = version;
            cutRect_ = request_;
        } else {
            cutRect_.reset();
        }
        // The capture, not the scaled picture: m² fewer bytes to compare.
        if (made_ && size_ == backdrop_.size() && samePixels(capture, capture_))
            return false;
        backdrop_ = picture(capture, size_);
        capture_ = std::move(capture);
        made_ = true;
        return true;
    }

    // Whether a picture of `size` fills the window one pixel to one device pixel.
    bool showsPixelForPixel(QSize size) const
    {
        return widget_->devicePixelRatio() == 1.0 && widget_->size() == size;
    }

    // The whole capture drawn into a new picture of `size`; no capture gives black rather
    // than a stale view.
    QImage picture(const QImage &capture, QSize size) const
    {
        if (!capture.isNull() && capture.size() == size && capture.format() == QImage::Format_RGB32)
            return capture; // drawn whole at its own size it is the picture
        // Drawn where the output can put it from when the window shows it pixel for pixel.
        QImage picture = output_ && showsPixelForPixel(size) ? output_->newPicture(size)
                                                             : QImage(size, QImage::Format_RGB32);
        if (capture.isNull())
            picture.fill(Qt::black);
        else
            drawScaledNearest(capture, picture); // no smoothing: magnified pixels stay crisp squares
        return picture;
    }

    void present()
    {
        if (output_ && widget_->isVisible())
            putBackdrop(); // at once: no paint event, no backing store
        else
            widget_->update();
    }

    // The whole window: the backdrop at the top-left corner, black beyond it.
    void paintBackdrop(QPainter &painter) const
    {
        const int width = widget_->width(), height = widget_->height();
        painter.drawImage(0, 0, backdrop_);
        // A window made larger than its last picture shows black beyond it, never old pixels.
        if (backdrop_.width() < width)
            painter.fillRect(backdrop_.width(), 0, width - backdrop_.width(), height, Qt::black);
        if (backdrop_.height() < height)
            painter.fillRect(0, backdrop_.height(), backdrop_.width(), height - backdrop_.height(), Qt::black);
    }

    // Puts the backdrop into the window through the output; when that fails, Qt's backing
    // store takes over for good.
    void putBackdrop()
    {
        bool put;
        if (showsPixelForPixel(backdrop_.size()) && backdrop_.format() == QImage::Format_RGB32) {
            put = output_->put(backdrop_);
        } else {
            // Drawn as Qt would into its backing store: a picture of the window's device pixels.
            const qreal ratio = widget_->devicePixelRatio();
            const QSize device(int(std::ceil(widget_->width() * ratio)), int(std::ceil(widget_->height() * ratio)));
            QImage frame = output_->newPicture(device);
            if (backdrop_.size() * ratio == device) {
                // The backdrop fills the window: on a screen of scale 2, each pixel two by two.
                drawScaledNearest(backdrop_, frame);
            } else {
                frame.setDevicePixelRatio(ratio);
                QPainter painter(&frame);
                paintBackdrop(painter);
            }
            put = output_->put(frame);
        }
        if (!put) {
            output_.reset();
            widget_->setAttribute(Qt::WA_PaintOnScreen, false);
            widget_->update();
        }
    }

    QWidget *widget_;
    // On X11 with RENDER the server captures, scales and shows; the program never holds the
    // pixels.
    std::unique_ptr<ServerView> server_;
    // Otherwise, on X11, the window is painted straight through MIT-SHM rather than Qt's
    // backing store.
    std::unique_ptr<WindowOutput> output_;

    // What the last refresh asked for, also while hidden, so that a show can draw it at once.
    std::optional<QRect> request_;
    QSize size_;
    bool hidden_ = false;
    bool stale_ = false; // hidden since the last picture was made: the next one is shown whatever it is

    // Where the program draws: the shown picture, and the capture it was made from (null for
    // black).
    bool made_ = false;
    QImage backdrop_;
    QImage capture_;
    // The last rectangle cut from a source that counts its changes, and its count then.
    std::optional<QRect> cutRect_;
    std::optional<std::uint64_t> cutVersion_;
};

MagnifiedView::MagnifiedView(QWidget *window) : d(std::make_unique<Private>(window)) {}

MagnifiedView::~MagnifiedView() = default;

void MagnifiedView::refresh(const std::optional<QRect> &capture, QSize size)
{
    d->refresh(capture, size);
}

void MagnifiedView::paint()
{
    d->paint();
}

void MagnifiedView::shown()
{
    d->shown();
}

void MagnifiedView::hidden()
{
    d->hidden();
}

bool MagnifiedView::paintsOnScreen() const
{
    return d->server_ || d->output_;
}

QImage MagnifiedView::Backdrop() const
{
    return d->Backdrop();
}

bool MagnifiedView::drawnByServer() const
{
    return d->server_ != nullptr;
}
