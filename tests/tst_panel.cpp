// The control panel: where it opens, how it places the display window, what its sliders, its
// "Hide" box and its timer do, and what closing it writes.

#include "app/MenuBar1.h"
#include "app/Window1.h"
#include "display/DisplayWindow.h"
#include "fakecapture.h"
#include "platform/SingleInstance.h"
#include "settings/prefsModule.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QScreen>
#include <QSlider>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

using namespace prefsModule;

class tst_panel : public QObject
{
    Q_OBJECT

private:
    FakeCapture fake;
    QTemporaryDir config;
    QPointer<Window1> panel;

    static int availableHeight() { return QGuiApplication::primaryScreen()->availableGeometry().height(); }

    void writeFile(const QByteArray &bytes)
    {
        QFile f(prefsFilePath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    void open(const QByteArray &prefs = QByteArray())
    {
        QFile::remove(prefsFilePath());
        if (!prefs.isNull())
            writeFile(prefs);
        panel = SingleInstance<Window1>::get();
        panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
    }

    static DisplayWindow *display() { return SingleInstance<DisplayWindow>::open(); }
    template <class T>
    T *control(const char *name) { return panel->findChild<T *>(QString::fromLatin1(name)); }

    // The display window stands 10 pixels right of the panel, its bottom level with the panel's.
    void verifyPlacement(int width)
    {
        const int height = int(width / 1.6);
        QVERIFY(display());
        QCOMPARE(display()->geometry(),
                 QRect(panel->Left() + 251 + 10, panel->Top() + 137 - height, width, height));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(config.isValid());
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    }

    void init() { resetState(); }

    void cleanup()
    {
        delete panel; // deleted, not closed: closing would write the file and quit
        panel = nullptr;
        delete display();
    }

    void firstRunDefaults()
    {
        open();
        QCOMPARE(panel->Width(), 251);
        QCOMPARE(panel->Height(), 137);
        QCOMPARE(panel->Top(), 150);
        QCOMPARE(panel->Left(), 150);
        QCOMPARE(panel->windowTitle(), QStringLiteral("Vizzolen"));
        QCOMPARE(control<QLineEdit>("TextField1")->text(), QStringLiteral("3"));
        QCOMPARE(control<QLineEdit>("TextField2")->text(), QStringLiteral("300"));
        QCOMPARE(control<QSlider>("Slider1")->value(), 3);
        QCOMPARE(control<QSlider>("Slider2")->value(), 300);
        QVERIFY(!control<QCheckBox>("CheckBox1")->isChecked());
        QCOMPARE(display()->geometry(), QRect(411, 150 + 137 - 187, 300, 187));
        QVERIFY(display()->isVisible());
        QCOMPARE(display()->windowTitle(), QStringLiteral("Display Window"));
        QVERIFY(display()->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(display()->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    }

    // A fixed-size window with a title bar and a close box, and nothing else: no minimise, zoom
    // or full-screen box. Qt hands the window manager every function of a window whose buttons
    // it is not told, so the panel must name its own.
    void frame()
    {
        open();
        const Qt::WindowFlags flags = panel->windowFlags();
        QCOMPARE(flags & Qt::WindowType_Mask, Qt::Window);
        QVERIFY(flags & Qt::CustomizeWindowHint);
        QVERIFY(flags & Qt::WindowTitleHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(!(flags & Qt::WindowFullscreenButtonHint));
        QCOMPARE(panel->minimumSize(), panel->maximumSize());
        QCOMPARE(panel->centralWidget()->size(), QSize(251, 137));
    }

    void storedPosition_data()
    {
        QTest::addColumn<int>("savedTop");
        QTest::addColumn<int>("savedLeft");
        QTest::addColumn<int>("expectedTop");
        QTest::addColumn<int>("expectedLeft");
        const int a = availableHeight();
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        const int right = screen.right() + 1;
        QTest::newRow("bottom edge exactly on the screen") << a - 137 << 40 << a - 137 << 40;
        QTest::newRow("one pixel below") << a - 136 << 40 << a - 137 << 40;
        QTest::newRow("far below") << a + 5000 << 40 << a - 137 << 40;
        QTest::newRow("left on the screen's last column kept") << 100 << right - 1 << 100 << right - 1;
        // Off the screen the panel and the 500 wide display window come onto it, at its right
        // edge, and down so far that the display window's top (175 above the panel's) shows.
        QTest::newRow("left beyond the right edge") << 100 << 5000 << screen.top() + 175 << right - 761;
    }

    // Numbers no window system can hold: the panel opens on the screen all the same, whole, its
    // frame's bottom border (the offscreen platform draws one) on it too.
    void hugeStoredPosition()
    {
        open("#Window1Position 2147483647,2147483647\n#Magnification 4\n#DWWidth 500\n");
        QCOMPARE(prefsModule::savedLeft, 2147483647);
        const int border = panel->frameGeometry().bottom() - panel->geometry().bottom();
        QCOMPARE(panel->Top(), availableHeight() - 137 - border);
        const int right = QGuiApplication::primaryScreen()->availableGeometry().right() + 1;
        QCOMPARE(panel->Left(), right - 761);
        QTRY_COMPARE(display()->geometry(), QRect(right - 500, availableHeight() - 312 - border, 500, 312));
    }

    // Where the panel opens, for screen layouts that the offscreen platform cannot show. The
    // panel's frame: a 1 pixel border, a title bar of 25 and a menu bar of 20 above its 251 x 137;
    // the display window, 300 wide, 187 high, 10 pixels to its right and rising 50 above it.
    // Layouts: a 1280 x 776 area first; a 1920 x 1080 monitor right of it; a 1024 x 768 monitor
    // left of and above it.
    void openingPlace_data()
    {
        QTest::addColumn<QList<QRect>>("areas");
        QTest::addColumn<int>("savedTop");
        QTest::addColumn<int>("savedLeft");
        QTest::addColumn<QPoint>("place"); // the content's left and top

        const QRect first(0, 0, 1280, 776);
        const QList<QRect> one{first};
        const QList<QRect> sideBySide{first, QRect(1280, 0, 1920, 1080)};
        const QList<QRect> leftAbove{first, QRect(-1024, -768, 1024, 768)};

        QTest::newRow("one: inside") << one << 150 << 150 << QPoint(150, 150);
        // The display window's right edge on the screen's: 1280 - 561.
        QTest::newRow("one: off right") << one << 150 << 5000 << QPoint(719, 150);
        QTest::newRow("one: off left") << one << 150 << -3000 << QPoint(1, 150);
        // The first screen's bottom rule alone brings it back: 776 - 137.
        QTest::newRow("one: off the bottom") << one << 5000 << 150 << QPoint(150, 639);
        // Then its bottom border, one pixel below the area, comes up with it.
        QTest::newRow("one: off the bottom and right") << one << 5000 << 5000 << QPoint(719, 638);
        QTest::newRow("one: title bar's left end on the screen") << one << 150 << 1280 << QPoint(1280, 150);
        QTest::newRow("one: title bar just past the right edge") << one << 150 << 1281 << QPoint(719, 150);
        QTest::newRow("one: title bar's last row on the screen") << one << 21 << 150 << QPoint(150, 21);
        // Title bar above the screen: down until the display window's top is on it.
        QTest::newRow("one: title bar just above the screen") << one << 20 << 150 << QPoint(150, 50);
        QTest::newRow("one: the right monitor's place, that monitor gone") << one << 500 << 2000 << QPoint(719, 500);
        QTest::newRow("one: the upper left monitor's place, that monitor gone") << one << -500 << -800 << QPoint(1, 50);
        QTest::newRow("one: huge") << one << 2147483647 << 2147483647 << QPoint(719, 638);
        QTest::newRow("one: most negative") << one << -2147483647 - 1 << -2147483647 - 1 << QPoint(1, 50);

        QTest::newRow("side by side: inside") << sideBySide << 150 << 150 << QPoint(150, 150);
        QTest::newRow("side by side: on the second monitor") << sideBySide << 500 << 2000 << QPoint(2000, 500);
        // The first screen's bottom rule still applies on the taller second monitor.
        QTest::newRow("side by side: second monitor, below the first's height")
            << sideBySide << 900 << 2000 << QPoint(2000, 639);
        QTest::newRow("side by side: off right") << sideBySide << 150 << 5000 << QPoint(3200 - 561, 150);
        QTest::newRow("side by side: off left") << sideBySide << 150 << -3000 << QPoint(1, 150);
        QTest::newRow("side by side: off the bottom") << sideBySide << 5000 << 150 << QPoint(150, 639);

        QTest::newRow("left above: inside") << leftAbove << 150 << 150 << QPoint(150, 150);
        QTest::newRow("left above: on the second monitor") << leftAbove << -500 << -800 << QPoint(-800, -500);
        QTest::newRow("left above: second monitor's top left corner")
            << leftAbove << -768 + 45 << -1024 + 1 << QPoint(-1023, -723);
        QTest::newRow("left above: off right") << leftAbove << 150 << 5000 << QPoint(719, 150);
        // Nearer to the upper monitor (1724 pixels left, 105 down) than to the first (2748
        // left): onto it, its bottom border on that monitor's bottom edge.
        QTest::newRow("left above: off left") << leftAbove << 150 << -3000 << QPoint(-1023, -138);
        QTest::newRow("left above: off the bottom") << leftAbove << 5000 << 150 << QPoint(150, 639);
    }

    void openingPlace()
    {
        QFETCH(QList<QRect>, areas);
        QFETCH(int, savedTop);
        QFETCH(int, savedLeft);
        QFETCH(QPoint, place);
        QCOMPARE(Window1::openingPlace(savedTop, savedLeft, QSize(251, 137), QMargins(1, 45, 1, 1), 25, 300, areas),
                 place);
    }

    void storedPosition()
    {
        QFETCH(int, savedTop);
        QFETCH(int, savedLeft);
        QFETCH(int, expectedTop);
        QFETCH(int, expectedLeft);
        open(QStringLiteral("#Window1Position %1,%2\n#Magnification 4\n#DWWidth 500\n")
                 .arg(savedTop).arg(savedLeft).toLatin1());
        QCOMPARE(panel->Top(), expectedTop);
        QCOMPARE(panel->Left(), expectedLeft);
        QCOMPARE(prefsModule::savedTop, savedTop); // kept as read, for the about box
        QCOMPARE(control<QLineEdit>("TextField1")->text(), QStringLiteral("4"));
        QCOMPARE(control<QLineEdit>("TextField2")->text(), QStringLiteral("500"));
        verifyPlacement(500);
    }

    void widthSlider_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("width");
        QTest::newRow("200") << 200 << 200;
        QTest::newRow("300") << 300 << 300;
        QTest::newRow("400") << 400 << 400;
        QTest::newRow("500") << 500 << 500;
        QTest::newRow("600 rises above the panel") << 600 << 600;
        QTest::newRow("250 cuts to 200") << 250 << 200;
        QTest::newRow("299 cuts to 200") << 299 << 200;
        QTest::newRow("599 cuts to 500") << 599 << 500;
    }

    void widthSlider()
    {
        QFETCH(int, value);
        QFETCH(int, width);
        open("#Window1Position 400,100\n#Magnification 3\n#DWWidth 300\n");
        control<QSlider>("Slider2")->setValue(value);
        QCOMPARE(control<QSlider>("Slider2")->value(), value); // the slider stays where it was put
        QCOMPARE(control<QLineEdit>("TextField2")->text(), QString::number(width));
        QCOMPARE(displayWidth, width);
        verifyPlacement(width);
    }

    void magnificationSlider()
    {
        open();
        fake.clear();
        control<QSlider>("Slider1")->setValue(5);
        QCOMPARE(magFactor, 5);
        QCOMPARE(control<QLineEdit>("TextField1")->text(), QStringLiteral("5"));
        QVERIFY(fake.captures.isEmpty()); // the view follows with the next tick
        panel->Timer1_Action();
        QCOMPARE(fake.captures.value(0).size(), QSize(60, 37)); // 300 x 187 over 5
    }

    // Values the sliders cannot show are brought into their range before they reach the refresh.
    void storedValuesOutsideTheSliders_data()
    {
        QTest::addColumn<QByteArray>("prefs");
        QTest::addColumn<int>("magnification");
        QTest::addColumn<int>("width");
        QTest::newRow("magnification 9, width 700") << QByteArray("#Magnification 9\n#DWWidth 700\n") << 6 << 600;
        // (At a position of its own: one that puts the window at 0,0, where it already stands, the
        // offscreen platform shifts by its frame without telling the panel.)
        QTest::newRow("width 250") << QByteArray("#Window1Position 150,150\n#Magnification 2\n#DWWidth 250\n") << 2 << 200;
        QTest::newRow("keys missing") << QByteArray("#Window1Position 100,100\n") << 2 << 200;
    }

    void storedValuesOutsideTheSliders()
    {
        QFETCH(QByteArray, prefs);
        QFETCH(int, magnification);
        QFETCH(int, width);
        open(prefs);
        QCOMPARE(magFactor, magnification);
        QCOMPARE(displayWidth, width);
        QCOMPARE(control<QLineEdit>("TextField1")->text(), QString::number(magnification));
        QCOMPARE(control<QLineEdit>("TextField2")->text(), QString::number(width));
        verifyPlacement(width);
        fake.clear();
        panel->Timer1_Action();
        QCOMPARE(fake.captures.size(), 1);
    }

    // The Edit items act on the focused value field. Both fields are read-only: there only
    // "&Copy" and "Select &All" are enabled; with no field focused, no item is.
    void editItemsEnabled_data()
    {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QStringList>("enabled");
        const QStringList copying{"EditCopy", "EditSelectAll"};
        QTest::newRow("magnification field") << "TextField1" << copying;
        QTest::newRow("width field") << "TextField2" << copying;
        QTest::newRow("magnification slider") << "Slider1" << QStringList();
        QTest::newRow("width slider") << "Slider2" << QStringList();
        QTest::newRow("Hide box") << "CheckBox1" << QStringList();
    }

    void editItemsEnabled()
    {
        QFETCH(QString, focus);
        QFETCH(QStringList, enabled);
        open("#Window1Position 150,150\n#Magnification 4\n#DWWidth 500\n");
        QVERIFY(QTest::qWaitForWindowActive(panel));
        // From another control first, so that the focus really moves to the one of the row.
        QWidget *other = control<QWidget>(focus == u"Slider1" ? "TextField1" : "Slider1");
        other->setFocus();
        QTRY_COMPARE(panel->focusWidget(), other);
        QWidget *widget = control<QWidget>(focus.toLatin1().constData());
        widget->setFocus();
        QTRY_COMPARE(panel->focusWidget(), widget);
        for (const char *item : {"EditUndo", "EditCut", "EditCopy", "EditPaste", "EditClear", "EditSelectAll"})
            QVERIFY2(MenuBar1::instance()->item(QString::fromLatin1(item))->isEnabled()
                         == enabled.contains(QString::fromLatin1(item)),
                     item);
    }

    // Steps are menu items, chosen, or key sequences ("Ctrl+..."), typed into the focused control.
    void editItems_data()
    {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("clipboard");
        QTest::newRow("magnification: select all, copy")
            << "TextField1" << QStringList({"EditSelectAll", "EditCopy"}) << "4";
        QTest::newRow("width: select all, copy") << "TextField2" << QStringList({"EditSelectAll", "EditCopy"}) << "500";
        QTest::newRow("width: Ctrl+A, Ctrl+C") << "TextField2" << QStringList({"Ctrl+A", "Ctrl+C"}) << "500";
        QTest::newRow("copy with nothing selected") << "TextField2" << QStringList({"EditCopy"}) << "before";
        QTest::newRow("cut, paste, delete, undo do nothing")
            << "TextField2" << QStringList({"EditSelectAll", "EditCut", "EditPaste", "EditClear", "EditUndo"})
            << "before";
        QTest::newRow("Ctrl+X, Ctrl+V, Ctrl+Z do nothing")
            << "TextField2" << QStringList({"Ctrl+A", "Ctrl+X", "Ctrl+V", "Ctrl+Z"}) << "before";
        QTest::newRow("no field focused: select all, copy do nothing")
            << "Slider2" << QStringList({"EditSelectAll", "EditCopy"}) << "before";
        QTest::newRow("no field focused: Ctrl+A, Ctrl+C do nothing")
            << "Slider2" << QStringList({"Ctrl+A", "Ctrl+C"}) << "before";
    }

    void editItems()
    {
        QFETCH(QString, focus);
        QFETCH(QStringList, steps);
        QFETCH(QString, clipboard);
        open("#Window1Position 150,150\n#Magnification 4\n#DWWidth 500\n");
        QVERIFY(QTest::qWaitForWindowActive(panel));
        QWidget *widget = control<QWidget>(focus.toLatin1().constData());
        widget->setFocus();
        QTRY_COMPARE(panel->focusWidget(), widget);
        if (auto *field = qobject_cast<QLineEdit *>(widget))
            field->deselect(); // as a click would leave it
        QApplication::clipboard()->setText(QStringLiteral("before"));
        for (const QString &step : steps) {
            if (step.startsWith(u"Ctrl+"))
                QTest::keySequence(widget, QKeySequence(step));
            else
                MenuBar1::instance()->item(step)->trigger();
        }
        QCOMPARE(QApplication::clipboard()->text(), clipboard);
        QCOMPARE(control<QLineEdit>("TextField1")->text(), QStringLiteral("4"));
        QCOMPARE(control<QLineEdit>("TextField2")->text(), QStringLiteral("500"));
        QCOMPARE(control<QSlider>("Slider2")->value(), 500);
    }

    void hideAndMove()
    {
        open("#Window1Position 300,100\n#Magnification 3\n#DWWidth 400\n");
        QCheckBox *hide = control<QCheckBox>("CheckBox1");

        hide->click();
        QVERIFY(!display()->isVisible());

        // A hidden display window still follows the width slider, hidden.
        control<QSlider>("Slider2")->setValue(500);
        verifyPlacement(500);
        QVERIFY(!display()->isVisible());

        // Its refresh still runs up to the capture, reading the pointer, but captures nothing.
        fake.clear();
        panel->Timer1_Action();
        QCOMPARE(fake.reads, QStringList({"MouseX", "MouseY"}));
        QVERIFY(fake.captures.isEmpty());

        // Moving the panel brings it back, though the box stays checked.
        panel->setLeft(panel->Left() + 40);
        QTRY_VERIFY(display()->isVisible());
        QVERIFY(hide->isChecked());
        verifyPlacement(500);

        hide->click(); // cleared: placed and shown again
        QVERIFY(display()->isVisible());
        verifyPlacement(500);
        hide->click();
        QVERIFY(!display()->isVisible());
    }

    void closedDisplayWindowComesBack()
    {
        open();
        QPointer<DisplayWindow> old = display();
        QVERIFY(old->close());
        QVERIFY(SingleInstance<DisplayWindow>::open() == nullptr); // gone at once
        QTRY_VERIFY_WITH_TIMEOUT(display() && display()->isVisible(), 1000);
        QVERIFY(display() != old.data());
        QCOMPARE(display()->size(), QSize(600, 400));
        // Refreshes go on with the 600 column at height 400.
        fake.clear();
        panel->Timer1_Action();
        QCOMPARE(fake.captures.value(0), QRect(1000 - 100, 500 - 64, 200, 133));
        // The next use of the placement rule puts it beside the panel again.
        control<QSlider>("Slider2")->setValue(400);
        verifyPlacement(400);
    }

    void timerChoosesTheRefreshByScale_data()
    {
        QTest::addColumn<int>("scale");
        QTest::addColumn<QSize>("captureSize");
        QTest::newRow("scale 1") << 1 << QSize(100, 62);
        QTest::newRow("scale 2") << 2 << QSize(300, 187);
        QTest::newRow("scale 3") << 3 << QSize(100, 62);
        QTest::newRow("scale 0") << 0 << QSize(100, 62);
    }

    void timerChoosesTheRefreshByScale()
    {
        QFETCH(int, scale);
        QFETCH(QSize, captureSize);
        open();
        screenScale = scale;
        fake.clear();
        panel->Timer1_Action();
        QCOMPARE(fake.captures.value(0).size(), captureSize);
    }

    void timerTicksEvery50ms()
    {
        open();
        auto *timer = panel->findChild<QTimer *>(QStringLiteral("Timer1"));
        QVERIFY(timer);
        QCOMPARE(timer->interval(), 50);
        QVERIFY(timer->isActive());
        fake.clear();
        QTRY_VERIFY_WITH_TIMEOUT(fake.captures.size() >= 3, 2000);
    }

    void closingWritesOnce()
    {
        open("#Window1Position 200,100\n#Magnification 3\n#DWWidth 300\n");
        control<QSlider>("Slider1")->setValue(5);
        control<QSlider>("Slider2")->setValue(400);
        panel->setTop(260);
        panel->setLeft(120);
        QVERIFY(panel->close());
        QFile f(prefsFilePath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("#Window1Position 260,120\n#Magnification 5\n#DWWidth 400\n"));
        f.close();

        // Asked to close again on the way out: the file is not written a second time.
        QVERIFY(QFile::remove(prefsFilePath()));
        QCloseEvent again;
        QCoreApplication::sendEvent(panel, &again);
        QVERIFY(!QFile::exists(prefsFilePath()));
    }

    void lastWriteHasTheLatestChange_data()
    {
        QTest::addColumn<QString>("last");
        QTest::newRow("magnification changed last") << QStringLiteral("magnification");
        QTest::newRow("width changed last") << QStringLiteral("width");
        QTest::newRow("panel moved last") << QStringLiteral("move");
    }

    // An end that does not close the panel (Qt's exit when the X server goes, on a thread of
    // its own) writes what the panel noted: whatever changed last is in it.
    void lastWriteHasTheLatestChange()
    {
        QFETCH(QString, last);
        open("#Window1Position 200,100\n#Magnification 3\n#DWWidth 300\n");
        const QList<std::pair<QString, std::function<void()>>> changes{
            {QStringLiteral("magnification"), [this] { control<QSlider>("Slider1")->setValue(5); }},
            {QStringLiteral("width"), [this] { control<QSlider>("Slider2")->setValue(400); }},
            {QStringLiteral("move"), [this] {
                 panel->setTop(260);
                 panel->setLeft(120);
             }},
        };
        for (const auto &[name, change] : changes) {
            if (name != last)
                change();
        }
        for (const auto &[name, change] : changes) {
            if (name == last)
                change();
        }
        std::thread([] { writeLastNoted(); }).join();
        QFile f(prefsFilePath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("#Window1Position 260,120\n#Magnification 5\n#DWWidth 400\n"));
    }
};

QTEST_MAIN(tst_panel)
#include "tst_panel.moc"
