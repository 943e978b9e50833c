// The view's pixels as KDE Plasma 5.27 gives them, which its headless KWin cannot send: the
// stand-in portal answers as KDE's portal does (streams without a position, each as large as its
// monitor's device pixels, in an order that says nothing of where they lie) and stand-in
// streams send frames whose every pixel tells where it is. The real App runs here, on Qt's
// offscreen platform with the monitors the X side would have (logical pixels, as Xwayland
// counts them under KWin), with the program's own portal source; the display window's picture
// must be the rectangle that the refresh tables give for the pointer, enlarged.
// Runs under tests/wayland/standins/with-pipewire.sh.
//
//   VIZZOLEN_KDE_LAYOUT  one          one monitor of 1280 x 800
//                        scale2       one monitor of 1280 x 800 logical pixels at scale 2
//                        two          1280 x 800 and 1920 x 1080 to its right
//                        two_scale2   1280 x 800 and 960 x 600 to its right, both at scale 2

#include "app/App.h"
#include "app/Window1.h"
#include "display/DisplayWindow.h"
#include "e2e/viewcheck.h"
#include "modal.h"
#include "platform/SingleInstance.h"
#include "platform/capture.h"
#include "platform/portal/portalCapture.h"

#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QSlider>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The stand-in stream's pixel at (x, y).
QRgb producerColor(int x, int y)
{
    return qRgb(x & 255, y & 255, ((x >> 8) & 15) | (((y >> 8) & 15) << 4));
}

// A monitor: where the X side has it (logical pixels) and its stream's size (device pixels).
struct Monitor
{
    QRect area;
    QSize stream;
};

QList<Monitor> layout()
{
    const QString name = qEnvironmentVariable("VIZZOLEN_KDE_LAYOUT", QStringLiteral("one"));
    if (name == QLatin1String("scale2"))
        return {{QRect(0, 0, 1280, 800), QSize(2560, 1600)}};
    if (name == QLatin1String("two"))
        return {{QRect(0, 0, 1280, 800), QSize(1280, 800)}, {QRect(1280, 0, 1920, 1080), QSize(1920, 1080)}};
    if (name == QLatin1String("two_scale2"))
        return {{QRect(0, 0, 1280, 800), QSize(2560, 1600)}, {QRect(1280, 0, 960, 600), QSize(1920, 1200)}};
    return {{QRect(0, 0, 1280, 800), QSize(1280, 800)}};
}

QTemporaryDir *work()
{
    static QTemporaryDir dir;
    return &dir;
}

// One stand-in stream a monitor, started before the program asks.
std::vector<std::unique_ptr<QProcess>> producers;

// The desktop as the X side counts it, each point the stream pixel at its top-left corner;
// black where no monitor is.
QImage desktop()
{
    QRect all;
    for (const Monitor &m : layout())
        all |= m.area;
    QImage image(all.size(), QImage::Format_RGB32);
    image.fill(Qt::black);
    for (const Monitor &m : layout()) {
        for (int y = 0; y < m.area.height(); ++y) {
            for (int x = 0; x < m.area.width(); ++x) {
                image.setPixel(m.area.x() + x, m.area.y() + y,
                               producerColor(int(qint64(x) * m.stream.width() / m.area.width()),
                                             int(qint64(y) * m.stream.height() / m.area.height())));
            }
        }
    }
    return image;
}

} // namespace

class tst_kde_pixels : public QObject
{
    Q_OBJECT

private slots:
    void view_data();
    void view();

private:
    QImage desktop_ = desktop();
};

void tst_kde_pixels::view_data()
{
    QTest::addColumn<int>("magnification");
    QTest::addColumn<int>("width");
    QTest::addColumn<QPoint>("pointer"); // the X side's

    const QList<Monitor> monitors = layout();
    const QRect first = monitors.first().area;
    QTest::newRow("monitor 1, m3 w300") << 3 << 300 << first.topLeft() + QPoint(400, 300);
    QTest::newRow("monitor 1, m2 w400") << 2 << 400 << first.topLeft() + QPoint(555, 333);
    QTest::newRow("monitor 1, m6 w600") << 6 << 600 << first.topLeft() + QPoint(1000, 200);
    QTest::newRow("monitor 1, top-left corner") << 3 << 300 << first.topLeft() + QPoint(3, 3);
    if (monitors.size() == 1) {
        QTest::newRow("bottom-right corner") << 2 << 400 << first.bottomRight() - QPoint(3, 3);
        return;
    }
    const QRect second = monitors.at(1).area;
    QTest::newRow("monitor 2, m3 w300") << 3 << 300 << second.topLeft() + QPoint(400, 300);
    QTest::newRow("monitor 2, m5 w500") << 5 << 500 << second.topLeft() + QPoint(700, 450);
    QTest::newRow("monitor 2, bottom-right corner") << 2 << 300 << second.bottomRight() - QPoint(2, 2);
    // A rectangle across the edge between them, and across the edge below the smaller one.
    QTest::newRow("across the edge, from monitor 2") << 2 << 400 << second.topLeft() + QPoint(5, 100);
    QTest::newRow("across the edge, from monitor 1") << 4 << 600 << first.topRight() + QPoint(-20, 300);
    // On the taller monitor, just below the other's bottom: part of the rectangle lies on no monitor.
    QTest::newRow("across both edges") << 2 << 400
                                       << (second.bottom() > first.bottom() ? QPoint(second.left() + 10, first.bottom() + 5)
                                                                            : QPoint(first.right() - 10, second.bottom() + 5));
}

void tst_kde_pixels::view()
{
    QFETCH(int, magnification);
    QFETCH(int, width);
    QFETCH(QPoint, pointer);

    // The pointer on the monitor that holds it, in its stream's pixels; the other streams have
    // none, as KWin's do when the pointer is elsewhere.
    const QList<Monitor> monitors = layout();
    int on = -1;
    for (int i = 0; i < monitors.size(); ++i) {
        if (monitors.at(i).area.contains(pointer))
            on = i;
    }
    QVERIFY2(on >= 0, "bad test row: the pointer is on no monitor");
    // The stand-ins were started before the event loop was: their input is written at once.
    const auto tell = [](QProcess &p, const QByteArray &line) { return p.write(line) == line.size() && p.waitForBytesWritten(5000); };
    for (int i = 0; i < monitors.size(); ++i) {
        if (i != on)
            QVERIFY(tell(*producers[std::size_t(i)], "no-cursor\n"));
    }
    const Monitor &m = monitors.at(on);
    const QPoint pixel(int(qint64(pointer.x() - m.area.x()) * m.stream.width() / m.area.width()),
                       int(qint64(pointer.y() - m.area.y()) * m.stream.height() / m.area.height()));
    QVERIFY(tell(*producers[std::size_t(on)], QStringLiteral("cursor %1 %2\n").arg(pixel.x()).arg(pixel.y()).toLatin1()));

    Window1 *panel = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((panel = SingleInstance<Window1>::open()) && panel->isVisible(), 10000);
    panel->findChild<QSlider *>(QStringLiteral("Slider1"))->setValue(magnification);
    panel->findChild<QSlider *>(QStringLiteral("Slider2"))->setValue(width);
    const QRect source = vc::expectedSource(1, magnification, width, displayHeight(width), pointer);
    QString why;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 30000) {
        DisplayWindow *display = SingleInstance<DisplayWindow>::open();
        const QImage view = display ? display->Backdrop() : QImage();
        if (view.size() != QSize(width, displayHeight(width)))
            why = QStringLiteral("the view is %1x%2").arg(view.width()).arg(view.height());
        else if ((why = vc::compareDisplay(view, source, desktop_, false)).isEmpty())
            break;
        QTest::qWait(50);
    }
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QVERIFY(shownMessageBoxes().isEmpty());
}

int main(int argc, char **argv)
{
    if (!work()->isValid())
        return 2;
    // The monitors as Xwayland gives them to an X11 program under KWin: logical pixels, scale 1.
    QString screens;
    for (const Monitor &m : layout()) {
        screens += QStringLiteral("%1{ \"name\": \"XWAYLAND%2\", \"x\": %3, \"y\": %4, \"width\": %5, \"height\": %6, "
                                  "\"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1 }")
                       .arg(screens.isEmpty() ? "" : ", ").arg(screens.count(u'{')).arg(m.area.x()).arg(m.area.y())
                       .arg(m.area.width()).arg(m.area.height());
    }
    QFile config(work()->path() + QStringLiteral("/screens.json"));
    if (!config.open(QIODevice::WriteOnly) || config.write("{ \"screens\": [ " + screens.toLatin1() + " ] }\n") <= 0)
        return 2;
    config.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config.fileName()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(work()->path()));
    qputenv("XDG_STATE_HOME", QFile::encodeName(work()->path() + QStringLiteral("/state")));
    QFile prefs(work()->path() + QStringLiteral("/vzln.txt"));
    if (!prefs.open(QIODevice::WriteOnly) || prefs.write("#Window1Position 20,20\n#Magnification 3\n#DWWidth 300\n") <= 0)
        return 2;
    prefs.close();

    // The streams, then the portal that names them: the last monitor's first, so that the order
    // is not the monitors' own.
    QStringList nodes;
    for (const Monitor &m : layout()) {
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(QStringLiteral(VIZZOLEN_FAKEPRODUCER),
                 {QStringLiteral("--size"), QStringLiteral("%1x%2").arg(m.stream.width()).arg(m.stream.height()),
                  QStringLiteral("--rate"), QStringLiteral("5"), QStringLiteral("--no-cursor"), QStringLiteral("--bitmap"),
                  QStringLiteral("never")});
        QByteArray out;
        const QRegularExpression nodeLine(QStringLiteral("^node (\\d+)$"), QRegularExpression::MultilineOption);
        QElapsedTimer t;
        t.start();
        while (!nodeLine.match(QString::fromLatin1(out)).hasMatch() && t.elapsed() < 10000
               && p->state() != QProcess::NotRunning) {
            p->waitForReadyRead(100);
            out += p->readAllStandardOutput();
        }
        const QString node = nodeLine.match(QString::fromLatin1(out)).captured(1);
        if (node.isEmpty()) {
            std::fprintf(stderr, "a stand-in stream did not start: %s\n", out.constData());
            return 2;
        }
        nodes.prepend(QStringLiteral("%1:%2x%3").arg(node).arg(m.stream.width()).arg(m.stream.height()));
        producers.push_back(std::move(p));
    }
    QProcess portal;
    QStringList portalArgs;
    for (const QString &n : nodes)
        portalArgs << QStringLiteral("--stream") << n;
    portal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    portal.start(QStringLiteral(VIZZOLEN_FAKEPORTAL), portalArgs);
    if (!portal.waitForStarted(5000) || !portal.waitForReadyRead(10000) || !portal.readAllStandardOutput().contains("ready")) {
        std::fprintf(stderr, "the stand-in portal did not start\n");
        return 2;
    }

    int status = 0;
    {
        App app(argc, argv);
        std::unique_ptr<CaptureSource> source = makePortalCapture();
        setCaptureSource(source.get());
        tst_kde_pixels test;
        status = QTest::qExec(&test, argc, argv);
        setCaptureSource(nullptr);
    }
    for (auto &p : producers) {
        p->terminate();
        p->waitForFinished(3000);
    }
    portal.terminate();
    portal.waitForFinished(3000);
    return status;
}

#include "tst_kde_pixels.moc"
