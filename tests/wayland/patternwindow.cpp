// A native Wayland window for the tests, maximized, so that it covers the whole monitor of a
// bare mutter (no panels) and a test knows every pixel of the screen without reading it:
//   (default)       each device pixel tells its own position: r = x & 255, g = y & 255,
//                   b = ((x >> 8) & 15) | (((y >> 8) & 15) << 4)
//   --moving        the same, with a band that moves every frame the compositor asks for
//   --color RRGGBB  one plain colour
// It prints "shown WxH dpr D" (its size in logical pixels and the scale) once the compositor
// has shown the first frame at the maximized size: the frame callback of that frame has come
// back, which Qt's Wayland plug-in turns into the next update request.
// A line "block X Y W H RRGGBB" on its standard input paints that rectangle of device pixels in
// one colour into the picture it keeps ("pattern" for RRGGBB brings the pattern back there); it
// prints "painted N" (N counting the lines) once the compositor has shown the frame.

#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <QSocketNotifier>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace {

class PatternWindow : public QRasterWindow
{
public:
    PatternWindow(bool moving, const QColor &plain)
        : moving_(moving)
        , plain_(plain)
    {
        setTitle(QStringLiteral("patternwindow"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const qreal dpr = devicePixelRatio();
        const QSize device(qRound(width() * dpr), qRound(height() * dpr));
        if (image_.size() != device) {
            image_ = QImage(device, QImage::Format_RGB32);
            for (int y = 0; y < device.height(); ++y) {
                auto *line = reinterpret_cast<QRgb *>(image_.scanLine(y));
                for (int x = 0; x < device.width(); ++x)
                    line[x] = plain_.isValid() ? plain_.rgb() : patternAt(x, y);
            }
            image_.setDevicePixelRatio(dpr);
        }
        for (const auto &[rect, colour] : std::exchange(blocks_, {})) {
            for (int y = rect.top(); y <= rect.bottom(); ++y) {
                for (int x = rect.left(); x <= rect.right(); ++x) {
                    if (image_.rect().contains(x, y))
                        image_.setPixel(x, y, colour.isValid() ? colour.rgb() : patternAt(x, y));
                }
            }
            painting_ = received_;
        }
        if (painting_ > painted_)
            requestUpdate(); // the frame callback of this frame tells that it is shown
        QPainter p(this);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(QPointF(0, 0), image_);
        if (moving_) {
            const int band = 48;
            const int x = int((frame_++ * 8) % quint64(std::max(1, width() + band))) - band;
            p.fillRect(QRect(x, 0, band, height()), QColor(255, 255, 255));
            update(); // the next frame, when the compositor wants one
        }
        if (!fullSize_ && screen() && size() == screen()->availableGeometry().size()) {
            fullSize_ = true;
            requestUpdate();
        }
    }

    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::UpdateRequest && fullSize_ && !announced_) {
            announced_ = true;
            std::printf("shown %dx%d dpr %g\n", width(), height(), devicePixelRatio());
            std::fflush(stdout);
        }
        if (e->type() == QEvent::UpdateRequest && painting_ > painted_) {
            // The frame callback of the frame that held the blocks.
            painted_ = painting_;
            std::printf("painted %llu\n", painted_);
            std::fflush(stdout);
        }
        return QRasterWindow::event(e);
    }

public:
    // A line of the standard input.
    void command(const QByteArray &line)
    {
        const QList<QByteArray> w = line.simplified().split(' ');
        if (w.size() == 6 && w[0] == "block") {
            blocks_.append({QRect(w[1].toInt(), w[2].toInt(), w[3].toInt(), w[4].toInt()),
                            w[5] == "pattern" ? QColor() : QColor(QLatin1Char('#') + QString::fromLatin1(w[5]))});
        } else {
            std::fprintf(stderr, "patternwindow: unknown command %s\n", line.constData());
            return;
        }
        ++received_;
        update();
    }

private:
    static QRgb patternAt(int x, int y) { return qRgb(x & 255, y & 255, ((x >> 8) & 15) | (((y >> 8) & 15) << 4)); }

private:
    bool moving_;
    QColor plain_;
    QImage image_;
    quint64 frame_ = 0;
    bool fullSize_ = false;
    bool announced_ = false;
    QList<std::pair<QRect, QColor>> blocks_;
    unsigned long long received_ = 0, painting_ = 0, painted_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    // Native or nothing: an X11 window would not be what the tests are after.
    qputenv("QT_QPA_PLATFORM", "wayland");
    qputenv("QT_WAYLAND_DISABLE_WINDOWDECORATION", "1");
    QGuiApplication app(argc, argv);

    bool moving = false;
    QColor plain;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--moving")) {
            moving = true;
        } else if (args[i] == QLatin1String("--color") && i + 1 < args.size()) {
            plain = QColor(QLatin1Char('#') + args[++i]);
            if (!plain.isValid()) {
                std::fprintf(stderr, "patternwindow: --color takes RRGGBB\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: patternwindow [--moving | --color RRGGBB]\n");
            return 2;
        }
    }
    PatternWindow w(moving, plain);
    w.showMaximized();
    QSocketNotifier input(0, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &w, [&] {
        char buffer[4096];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false); // the test closed it: keep showing what there is
            return;
        }
        pending.append(buffer, n);
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1))
            w.command(pending.left(end));
    });
    return app.exec();
}
