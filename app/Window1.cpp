#include "app/Window1.h"
#include "ui_Window1.h"

#include "app/MenuBar1.h"
#include "display/DisplayWindow.h"
#include "platform/SingleInstance.h"
#include "platform/rules.h"
#include "platform/windowDesign.h"
#include "platform/windowGeometry.h"
#include "settings/prefsModule.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QTimer>
#include <QWindow>

#include <algorithm>

using namespace prefsModule;

Window1::Window1(QWidget *parent)
    : ContentGeometry(parent), ui(new Ui::Window1), Timer1(new QTimer(this))
{
    setMenuBar(MenuBar1::instance());
    ui->setupUi(this);
    applyFrame(this, 0);

    connect(ui->Slider1, &QSlider::valueChanged, this, &Window1::Slider1_ValueChanged);
    connect(ui->Slider2, &QSlider::valueChanged, this, &Window1::Slider2_ValueChanged);
    connect(ui->CheckBox1, &QCheckBox::toggled, this, &Window1::CheckBox1_Action);
    if (QAction *quit = MenuBar1::instance()->item(QStringLiteral("FileQuit")))
        connect(quit, &QAction::triggered, this, &QWidget::close);
    AddMenuHandlers();

    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(50);
    connect(Timer1, &QTimer::timeout, this, &Window1::Timer1_Action);
    Timer1->start();

    TextField1_Open();
    TextField2_Open();
    Event_Open();
}

Window1::~Window1()
{
    // The fields lose the focus as Qt destroys them, after this: nothing may look at them then.
    disconnect(qApp, &QApplication::focusChanged, this, nullptr);
    forgetLastWrite();
    delete ui;
}

void Window1::placeDisplayWindow()
{
    DisplayWindow *display = SingleInstance<DisplayWindow>::get();
    QRect g = display->geometry();
    g.moveLeft(windowCoordinate(qint64(Left()) + Width() + 10));
    display->setGeometry(g);
    display->resize(displayWidth, realToInteger(double(displayWidth) / 1.6));
    g = display->geometry();
    g.moveTop(windowCoordinate(qint64(Top()) + Height() - display->height()));
    display->setGeometry(g);
}

QPoint Window1::openingPlace(std::int32_t top, std::int32_t left, QSize size, const QMargins &frame,
                            int titleBar, std::int32_t displayWidth, const QList<QRect> &areas,
                            bool *broughtOn)
{
    // The bottom edge is kept on the first screen. Compared in 64 bits: the stored top is the
    // file's number, unchecked, and may be anything.
    const std::int32_t available = areas.isEmpty() ? 0 : areas.first().height();
    if (qint64(available) < qint64(top) + size.height())
        top = available - size.height();
    const QPoint place =
        placeOnScreens(QPoint(left, top), size, frame, titleBar, displayBeside(size, displayWidth), areas);
    if (broughtOn)
        *broughtOn = place != QPoint(left, top);
    return place;
}

QRect Window1::displayBeside(QSize size, std::int32_t displayWidth)
{
    // As placeDisplayWindow() puts it, as large as Qt lets a window be.
    const int width = std::clamp<std::int32_t>(displayWidth, 0, QWIDGETSIZE_MAX);
    const int height = realToInteger(double(width) / 1.6);
    return QRect(size.width() + 10, size.height() - height, width, height);
}

QMargins Window1::frameMargins() const
{
    const QRect content = contentGeometry(this);
    const QRect outer = frameGeometry();
    return QMargins(content.left() - outer.left(), content.top() - outer.top(), outer.right() - content.right(),
                    outer.bottom() - content.bottom());
}

int Window1::titleBarHeight() const
{
    // The window manager's title bar once it is known; before, or with no window manager, the
    // window's own top, its menu bar.
    const int frameTop = geometry().top() - frameGeometry().top();
    return frameTop > 0 ? frameTop : frameMargins().top();
}

void Window1::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!frameChecked_ && windowHandle())
        windowHandle()->installEventFilter(this);
}

bool Window1::eventFilter(QObject *watched, QEvent *event)
{
    // A window manager's frame is known only once the panel is on the screen: its title bar,
    // judged at opening by the menu bar alone, is judged again then, once, and a panel that was
    // brought onto a screen is made whole with its frame.
    if (watched == windowHandle() && event->type() == QEvent::Expose && windowHandle()->isExposed()
        && !frameChecked_) {
        frameChecked_ = true;
        windowHandle()->removeEventFilter(this);
        const QPoint place(Left(), Top());
        const QSize size(Width(), Height());
        const QRect display = displayBeside(size, displayWidth);
        const QPoint onScreen = broughtOn_
            ? fitOnScreens(place, size, frameMargins(), display, availableAreas())
            : placeOnScreens(place, size, frameMargins(), titleBarHeight(), display, availableAreas());
        if (onScreen != place) {
            setTop(onScreen.y());
            setLeft(onScreen.x());
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

QLineEdit *Window1::TextField1() const
{
    return ui->TextField1;
}

QLineEdit *Window1::TextField2() const
{
    return ui->TextField2;
}

void Window1::Slider1_ValueChanged()
{
    ui->TextField1->setText(Str(ui->Slider1->value()));
    magFactor = ui->Slider1->value();
    noteForLastWrite(Top(), Left());
}

void Window1::Slider2_ValueChanged()
{
    const std::int32_t w = realToInteger(double(ui->Slider2->value()) / 100.0) * 100;
    ui->TextField2->setText(Str(w));
    displayWidth = w;
    placeDisplayWindow();
    SingleInstance<DisplayWindow>::get()->update();
    noteForLastWrite(Top(), Left());
}

void Window1::TextField1_Open()
{
    ui->TextField1->setText(Str(magFactor));
}

void Window1::TextField2_Open()
{
    ui->TextField2->setText(Str(displayWidth));
}

void Window1::Timer1_Action()
{
    // Runs whether or not the display window is shown; a window the user closed comes back here.
    if (screenScale == 2)
        SingleInstance<DisplayWindow>::get()->details();
    else
        SingleInstance<DisplayWindow>::get()->details1();
}

void Window1::CheckBox1_Action()
{
    if (ui->CheckBox1->isChecked()) {
        SingleInstance<DisplayWindow>::get()->hide();
    } else {
        placeDisplayWindow();
        SingleInstance<DisplayWindow>::get()->show();
    }
}

void Window1::Event_Open()
{
    readPrefs();
    // A panel brought onto a screen is fitted again, whole, once its frame is known.
    const QPoint place = openingPlace(savedTop, savedLeft, QSize(Width(), Height()), frameMargins(),
                                      titleBarHeight(), displayWidth, availableAreas(), &broughtOn_);
    setTop(place.y());
    setLeft(place.x());
    ui->Slider1->setValue(magFactor);
    ui->Slider2->setValue(displayWidth);
    ui->TextField1->setText(Str(magFactor));
    ui->TextField2->setText(Str(displayWidth));
    placeDisplayWindow();
    SingleInstance<DisplayWindow>::get()->show();
    noteForLastWrite(Top(), Left());
}

void Window1::Event_Close()
{
    noteForLastWrite(Top(), Left());
    writeLastNoted();
    QCoreApplication::quit();
}

void Window1::Event_Moved()
{
    placeDisplayWindow();
    SingleInstance<DisplayWindow>::get()->show();
    noteForLastWrite(Top(), Left());
}

void Window1::closeEvent(QCloseEvent *event)
{
    // Qt may ask the panel to close more than once on the way out (quit closes every window);
    // the settings are written on the first.
    if (!closed_) {
        closed_ = true;
        Event_Close();
    }
    event->accept();
}

void Window1::moveEvent(QMoveEvent *event)
{
    QMainWindow::moveEvent(event);
    Event_Moved();
}
