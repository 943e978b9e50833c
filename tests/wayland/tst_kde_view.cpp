// The real program on KDE Plasma 5.27: a headless KWin with its Xwayland and the real KDE portal
// (tests/wayland/with-kde.sh), on one output, one of scale 2 and two side by side. The program
// runs in this process as it runs on a desktop (the real App on KWin's Xwayland) and takes its
// session from a permission seeded in the desktop's store, its token where the program keeps
// it, so that no dialog comes. Fake input moves the pointer; what the refresh reads of it is
// seen through a source that passes every call to the program's own and notes the pointer it
// gave. Under the virtual back end KWin never sends a frame with pixels, so the view stays
// black here; the pixels are tested through the stand-ins.
//
//   tst_kde_view CASE
//
// VIZZOLEN_KDE_SHARE: the outputs the permission names, by the KDE portal's ids ("0x0",
// "1280x0", "Workspace"), comma-separated; default the first output.

#include "app/App.h"
#include "app/Window1.h"
#include "display/DisplayWindow.h"
#include "e2e/xhelpers.h"
#include "modal.h"
#include "platform/SingleInstance.h"
#include "platform/capture.h"
#include "settings/prefsModule.h"
#include "wayland/fakeinput.h"
#include "wayland/kdehelpers.h"

#include <QMessageBox>
#include <QPainter>
#include <QSlider>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kUnplaced = QStringLiteral(
    "The desktop shared screens without saying which monitors they show, and Vizzolen cannot tell "
    "them apart, so the view stays black. Restart Vizzolen and share \"Full Workspace\" when the "
    "desktop asks.");

QTemporaryDir *config()
{
    static QTemporaryDir dir;
    return &dir;
}

QString tokenFile()
{
    return QDir::homePath() + QStringLiteral("/.local/state/vzln-screencast.txt");
}

bool allBlack(const QImage &picture)
{
    if (picture.isNull())
        return false;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            if ((picture.pixel(x, y) & 0xffffff) != 0)
                return false;
        }
    }
    return true;
}

// The program's own source, each call passed on; the pointer of the last refresh noted.
class NotedPointer : public CaptureSource
{
public:
    explicit NotedPointer(CaptureSource &real) : real_(real) {}
    std::int32_t MouseX() override { return x_ = real_.MouseX(); }
    std::int32_t MouseY() override
    {
        const std::int32_t y = real_.MouseY();
        last = QPoint(x_, y);
        ++reads;
        return y;
    }
    QImage ScreenshotRect(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) override
    {
        return real_.ScreenshotRect(left, top, width, height);
    }

    QPoint last;
    quint64 reads = 0;

private:
    CaptureSource &real_;
    std::int32_t x_ = 0;
};

NotedPointer *noted = nullptr;

// Whether KWin has taken the window in: put it into a frame of its own and given it WM_STATE.
bool managed(const xh::XConnection &x, xcb_window_t w)
{
    auto t = xh::reply(xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), w), nullptr));
    return t && t->parent != x.root() && !x.property(w, x.atom("WM_STATE"), x.atom("WM_STATE")).isEmpty();
}

// An X11 window of the test's own, where it asks to be.
class X11Window : public QWidget
{
public:
    explicit X11Window(const QRect &geometry)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus)
    {
        setWindowTitle(QStringLiteral("kde x11 window"));
        setGeometry(geometry);
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), QColor(200, 60, 60)); }
};

} // namespace

class tst_kde_view : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void followsThePointer_data();
    void followsThePointer();
    void closesWithSettingsWritten();
    void streamsNotToldApart();

private:
    // Moves the pointer beside `p` and onto it until a refresh reads it there.
    QString refreshReads(QPoint p);

    xh::XConnection x_;
    FakeInput input_;
    gh::NativePatternWindow native_;
    std::vector<std::unique_ptr<X11Window>> x11_;
};

// The X11 windows of the test, one on each output where the rows want one.
QRect x11Rect(const QRect &output)
{
    return QRect(output.topLeft() + QPoint(700, 400), QSize(400, 300));
}

void tst_kde_view::initTestCase()
{
    QVERIFY2(x_.ok(), "cannot connect to Xwayland");
    QVERIFY2(input_.start(), qPrintable(input_.error()));
    QVERIFY(noted);
}

void tst_kde_view::followsThePointer_data()
{
    QTest::addColumn<QPoint>("pointer");
    const QList<QRect> outputs = kh::outputsLogical();
    for (int i = 0; i < outputs.size(); ++i) {
        const QRect o = outputs.at(i);
        const QRect w = x11Rect(o);
        const QString n = QString::number(i + 1);
        if (i == 0) {
            QTest::newRow(qPrintable(QStringLiteral("native window, output 1"))) << o.topLeft() + QPoint(200, 500);
            QTest::newRow(qPrintable(QStringLiteral("native window, output 1, elsewhere"))) << o.topLeft() + QPoint(641, 451);
        } else {
            QTest::newRow(qPrintable(QStringLiteral("no window, output ") + n)) << o.topLeft() + QPoint(200, 500);
        }
        QTest::newRow(qPrintable(QStringLiteral("X11 window, output ") + n)) << w.center();
        QTest::newRow(qPrintable(QStringLiteral("X11 window's corner, output ") + n)) << w.topLeft() + QPoint(1, 1);
        QTest::newRow(qPrintable(QStringLiteral("bottom-right corner, output ") + n)) << o.bottomRight();
    }
}

QString tst_kde_view::refreshReads(QPoint p)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 30000) {
        // A motion to where the pointer already is sends nothing.
        if (!input_.moveTo(p + QPoint(p.x() > 0 ? -1 : 1, 0)) || !input_.moveTo(p))
            return input_.error();
        const quint64 after = noted->reads;
        if (gh::waitFor([&] { return noted->reads > after + 1 && noted->last == p; }, 500))
            return QString();
    }
    return QStringLiteral("the refresh reads the pointer at %1,%2, not %3,%4")
        .arg(noted->last.x()).arg(noted->last.y()).arg(p.x()).arg(p.y());
}

// Wherever fake input puts the pointer, over a native window, an X11 window or none, on any
// output, the refresh reads it there; no warning comes, and the view is black (no pixels).
void tst_kde_view::followsThePointer()
{
    QFETCH(QPoint, pointer);
    if (!native_.running()) {
        // On the first output: KWin puts a new window on the output under the pointer.
        QVERIFY2(input_.moveTo(QPoint(300, 300)), qPrintable(input_.error()));
        QVERIFY2(native_.start(), qPrintable(native_.error()));
        for (const QRect &o : kh::outputsLogical()) {
            x11_.push_back(std::make_unique<X11Window>(x11Rect(o)));
            x11_.back()->show();
            QVERIFY(QTest::qWaitForWindowExposed(x11_.back().get(), 30000));
            // While KWin puts a new window into its frame it stands at 0,0 for a moment.
            QTRY_VERIFY_WITH_TIMEOUT(managed(x_, xcb_window_t(x11_.back()->winId())), 30000);
            QTRY_COMPARE_WITH_TIMEOUT(x11_.back()->geometry(), x11Rect(o), 30000);
        }
        DisplayWindow *display = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((display = SingleInstance<DisplayWindow>::open()) && display->isVisible(), 30000);
    }
    const QString why = refreshReads(pointer);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QVERIFY(shownMessageBoxes().isEmpty());
    QVERIFY(allBlack(SingleInstance<DisplayWindow>::open()->Backdrop()));
    // And X11 has it there too over an X11 window of its own: where the two meet, they agree.
    for (const QRect &o : kh::outputsLogical()) {
        if (x11Rect(o).contains(pointer))
            QTRY_COMPARE_WITH_TIMEOUT(x_.pointer(), pointer, 30000);
    }
}

void tst_kde_view::closesWithSettingsWritten()
{
    QVERIFY(shownMessageBoxes().isEmpty());
    Window1 *panel = SingleInstance<Window1>::open();
    QVERIFY(panel && panel->isVisible());
    panel->findChild<QSlider *>(QStringLiteral("Slider1"))->setValue(5);
    panel->findChild<QSlider *>(QStringLiteral("Slider2"))->setValue(500);
    QTRY_COMPARE(SingleInstance<DisplayWindow>::open()->width(), 500);
    QTest::qWait(200);
    QVERIFY(allBlack(SingleInstance<DisplayWindow>::open()->Backdrop()));
    QVERIFY(shownMessageBoxes().isEmpty());
    panel->close();
    QFile file(config()->path() + QStringLiteral("/vzln.txt"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray saved = file.readAll();
    QVERIFY2(saved.contains("#Magnification 5\n#DWWidth 500\n"), saved.constData());
    QVERIFY(QFile::exists(tokenFile()));
}

// Streams whose sizes do not tell which monitors they show: one warning that says what to do,
// the view black, the kept permission forgotten (so the desktop asks again next time), the panel
// at work and its settings written.
void tst_kde_view::streamsNotToldApart()
{
    QTRY_VERIFY_WITH_TIMEOUT(!shownMessageBoxes().isEmpty(), 20000);
    QCOMPARE(shownMessageBoxes().size(), 1);
    QCOMPARE(shownMessageBoxes().first()->text(), kUnplaced);
    QVERIFY(!QFile::exists(tokenFile()));
    for (int i = 0; i < 10; ++i) {
        QTest::qWait(100);
        QVERIFY(allBlack(SingleInstance<DisplayWindow>::open()->Backdrop()));
    }
    QCOMPARE(shownMessageBoxes().size(), 1);
    Window1 *panel = SingleInstance<Window1>::open();
    panel->findChild<QSlider *>(QStringLiteral("Slider1"))->setValue(4);
    panel->close();
    QFile file(config()->path() + QStringLiteral("/vzln.txt"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains("#Magnification 4\n"));
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    if (!config()->isValid())
        return 2;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config()->path()));
    QFile prefs(config()->path() + QStringLiteral("/vzln.txt"));
    if (!prefs.open(QIODevice::WriteOnly) || prefs.write("#Window1Position 20,20\n#Magnification 3\n#DWWidth 300\n") <= 0)
        return 2;
    prefs.close();

    // The permission, in the store and where the program keeps its token, before it asks.
    QStringList share = qEnvironmentVariable("VIZZOLEN_KDE_SHARE").split(u',', Qt::SkipEmptyParts);
    if (share.isEmpty())
        share << kh::outputId(kh::outputsLogical().first());
    const QString token = gh::newRestoreToken();
    QString error;
    const QString state = QDir::homePath() + QStringLiteral("/.local/state");
    QFile file(tokenFile());
    if (!kh::seedScreenCastPermission(token, share, &error) || !QDir().mkpath(state)
        || !file.open(QIODevice::WriteOnly) || file.write(token.toLatin1() + "\n") <= 0) {
        std::fprintf(stderr, "the permission could not be seeded: %s\n", qPrintable(error));
        return 2;
    }
    file.close();

    App app(argc, argv);
    // The program's own source, made now (its session starts), with the notes in front of it.
    NotedPointer pointer(captureSource());
    noted = &pointer;
    setCaptureSource(&pointer);
    tst_kde_view test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_kde_view.moc"
