// A page widget on a generated document, shown and exposed, with the wheel controller's clock
// in the test's hands: the set-up of the zoom and sharp-render tests.
#pragma once

#include <gtest/gtest.h>

#include <QSize>
#include <QTest>

#include <memory>
#include <vector>

#include "core/pdf_document.h"
#include "support/test_support.h"
#include "view/pdf_page_widget.h"
#include "view/zoom_wheel_state.h"
#include "support/view_edit.h"

class PageWidgetFixture : public ::testing::Test {
 protected:
  void open(const std::vector<TestPdfPage>& pages, QSize size = QSize(800, 900)) {
    static int n = 0;
    const QString path = write_test_pdf(make_test_dir(QStringLiteral("page_widget%1").arg(++n)) + "/doc.pdf", pages);
    doc = std::make_shared<PDFDocument>(path);
    ASSERT_TRUE(doc->load_pdf());
    widget = std::make_unique<PDFPageWidget>(doc, nullptr);
    widget->set_render_error_handler([](const QString&, const QString& text) { ADD_FAILURE() << text.toStdString(); });
    widget->resize(size);
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
    ctl = widget->zoom_wheel_controller();
    ctl->set_clock([this] { return now; });
  }

  // A zoom of the user's own, fitting neither width nor height.
  void set_zoom(double zoom) {
    edit_view(*widget, [&](ViewState& v) {
      v.user_has_changed_zoom = true;
      v.is_fit_to_height = v.is_fit_to_width = false;
      v.zoom_level = zoom;
    });
  }

  double now = 100.0;
  std::shared_ptr<PDFDocument> doc;
  std::unique_ptr<PDFPageWidget> widget;
  ZoomWheelController* ctl = nullptr;
};
