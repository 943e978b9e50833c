/*
 * Refreshes the magnified view. Each tick of the panel's timer calls details() or details1(),
 * which work out the screen rectangle around the pointer from magFactor, the window's size and an
 * offset-table entry. The rectangle, or nothing for black, goes to MagnifiedView, which captures
 * and draws. Paint, show and hide events go on to the view, so it can skip work while hidden and
 * draw afresh when shown again.
 */
#include "display/DisplayWindow.h"
#include "ui_DisplayWindow.h"

#include "display/CaptureOffsets.h"
#include "platform/capture.h"
#include "platform/magnifiedView.h"
#include "platform/rules.h"
#include "settings/prefsModule.h"

#include <cmath>
#include <optional>

using prefsModule::magFactor;

DisplayWindow::DisplayWindow(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus),
      ui(new Ui::DisplayWindow)
{
    ui->setupUi(this);
    // Every paint covers the whole window with the backdrop, so Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    view_ = std::make_unique<MagnifiedView>(this);
}

DisplayWindow::~DisplayWindow()
{
    // The view is given this window at construction, so it is dropped before the designer-made
    // parts are deleted.
    view_.reset();
    delete ui;
}

void DisplayWindow::details1()
{
    std::optional<QRect> capture;
    int row, column;
    // When captureCase finds no case, capture stays empty and the view shows black.
    if (captureCase(magFactor, width(), row, column)) {
        const Offset1x offset = CaptureOffsets1x[row][column];
        // The divisor is row + 2: with row 0, a 400 x 250 window cuts 200 x 125 starting at the
        // offset point.
        const double m = row + 2;
        CaptureSource &source = captureSource();
        const std::int32_t left = source.MouseX() - offset.Ax;
        const std::int32_t top = source.MouseY() - offset.Ay;
        capture = QRect(left, top, realToInteger(width() / m), realToInteger(height() / m));
    }
    view_->refresh(capture, QSize(width(), height()));
}

void DisplayWindow::details()
{
    const std::int32_t W0 = width();
    const std::int32_t H0 = height();
    const std::int32_t m = magFactor;
    std::optional<QRect> capture;
    int row, column;
    if (captureCase(m, width(), row, column)) {
        const Offset2x offset = CaptureOffsets2x[row][column];
        CaptureSource &source = captureSource();
        // Computed in doubles in exactly this order, then converted once.
        const double MX = source.MouseX();
        // For a 400-pixel-wide window at m = 2, the left edge is MouseX - 50 - Cx.
        const std::int32_t x = realToInteger(MX - double(W0) / 4.0 / double(m) - offset.Cx);
        const double MY = source.MouseY();
        const std::int32_t y = realToInteger(MY - double(H0) / 4.0 / double(m) - offset.Cy);
        capture = QRect(x, y, W0, H0);
    }
    view_->refresh(capture, QSize(W0, H0));
}

QImage DisplayWindow::Backdrop() const
{
    return view_->Backdrop();
}

bool DisplayWindow::drawnByServer() const
{
    return view_->drawnByServer();
}

QPaintEngine *DisplayWindow::paintEngine() const
{
    // Painted on the screen by the view, which is what Qt asks of a widget with no paint engine
    // of its own.
    return view_ && view_->paintsOnScreen() ? nullptr : QWidget::paintEngine();
}

void DisplayWindow::paintEvent(QPaintEvent *)
{
    view_->paint();
}

void DisplayWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    view_->shown();
}

void DisplayWindow::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    view_->hidden();
}
