// The start page: a fixed guide of keys and features.
#include "shell/start_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// Lays out a fixed guide as Qt widgets from a static table of eight tip columns.
// build_start_page_frame makes the named, styled page with an empty vertical layout, and
// fill_start_page adds the title, a grid of two rows by four columns and the footer to it. The two
// steps can run apart, so the second checks the page's name and empty layout before it adds
// anything. Labels carry object names because the page's one style sheet selects them by name.
struct TipColumn {
  const char* title;
  const char* items[4];
};

// Read row by row: entries 0 to 3 form the upper row and 4 to 7 the lower. A column with fewer
// than four tips fills up with nullptr.
const TipColumn TIP_COLUMNS[8] = {
    {"文件操作", {"• 可转word、txt、md、html、mp3", "• 云OCR引擎可以识别公式、表格", nullptr, nullptr}},
    {"播放控制", {"• F2键：播放/停止", "• 空格键：播放/停止", "• 进度滑块：音频倒退/快进", "• 语速滑块：调节语速"}},
    {"页面导航",
     {"• 上下箭头键：上一页/下一页", "• 鼠标滚轮：翻页或滚动", "• Ctrl+P：打印页面", "• 按住鼠标左键：拖动页面"}},
    {"鼠标操作",
     {"• 左键拖动：页面滚动", "• 右键点击：显示功能菜单", "• Ctrl+滚轮：缩放页面", "• 鼠标框选可以识别文字"}},
    {"显示模式",
     {"• F3键：切换单页/双页显示", "• F4键：适应高度显示", "• F5键：适应宽度显示", "• F11键：页面全屏显示"}},
    {"高级功能",
     {"• 语音选择：支持多种中英文语音", "• 英文文本：请选择英文语音", "• PDF无文字层时请打开OCR开关",
      "• 版面解析：勾选可多栏识别"}},
    {"用户功能",
     {"• 鼠标右键菜单：播放本页", "• 鼠标右键菜单：生成单页MP3", "• 鼠标右键菜单：复制文本",
      "• 鼠标右键菜单：双页显示"}},
    {"使用提示",
     {"• 支持页面旋转（90°、-90°）", "• F1键可快速打开AI问答面板", "• OCR设置可以设置缓存保存位置",
      "• 勾选保持原始格式保留排版"}},
};

// The guide's looks in one sheet on the page: one parse and one cascade for all its labels.
const char* const START_PAGE_STYLE =
    "QWidget#startPage { background-color: #fafafa; }"
    "QLabel#startPageTitle { color: #333333; font-size: 34px; font-weight: 900; padding: 20px 20px 0px 20px;"
    " margin: 10px; border: none; background: transparent; }"
    "QLabel#startPageTipTitle { color: #2E86AB; font-size: 22px; font-weight: bold; padding: 5px 0px; }"
    "QLabel#startPageTip { color: #555555; font-size: 14px; padding: 2px 0px; }"
    "QLabel#startPageFooter { color: #888888; font-size: 14px; padding: 20px; margin: 130px 10px 10px 10px;"
    " border: none; background: transparent; }";

// The labels and the layout have no parent yet; they get one when the caller adds the layout under
// a widget's own layout.
QVBoxLayout* _tip_column(const TipColumn& col) {
  auto* layout = new QVBoxLayout();
  layout->setSpacing(8);
  auto* title = new QLabel(QString::fromUtf8(col.title));
  title->setObjectName(QStringLiteral("startPageTipTitle"));
  layout->addWidget(title);
  for (const char* item : col.items) {
    if (!item) continue;
    auto* label = new QLabel(QString::fromUtf8(item));
    label->setObjectName(QStringLiteral("startPageTip"));
    label->setWordWrap(true);
    layout->addWidget(label);
  }
  // The stretch takes the spare height, so a column with two tips keeps them at the top, level
  // with its neighbours.
  layout->addStretch();
  return layout;
}

}  // namespace

QWidget* build_start_page_frame(QWidget* parent) {
  auto* page = new QWidget(parent);
  page->setObjectName(QStringLiteral("startPage"));
  page->setAttribute(Qt::WA_StyledBackground, true);
  page->setStyleSheet(QString::fromLatin1(START_PAGE_STYLE));
  auto* layout = new QVBoxLayout(page);
  layout->setAlignment(Qt::AlignCenter);
  layout->setContentsMargins(30, 70, 30, 30);
  layout->setSpacing(0);
  return page;
}

bool fill_start_page(QWidget* page) {
  auto* layout = page ? qobject_cast<QVBoxLayout*>(page->layout()) : nullptr;
  // The empty layout is what marks a page as unfilled, so a second call returns false instead of
  // adding the guide twice.
  if (!layout || layout->count() > 0 || page->objectName() != QLatin1String("startPage")) return false;
  auto* title = new QLabel(QString::fromUtf8(START_PAGE_TITLE));
  title->setObjectName(QStringLiteral("startPageTitle"));
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title, 0, Qt::AlignCenter);

  auto* tips = new QWidget();
  tips->setObjectName(QStringLiteral("startPageTips"));
  tips->setFixedSize(1200, 400);
  auto* rows = new QVBoxLayout(tips);
  rows->setSpacing(8);
  for (int r = 0; r < 2; ++r) {
    auto* row = new QHBoxLayout();
    row->setSpacing(15);
    // Row 1, column 2 takes entry 1 * 4 + 2 = 6. The loop bounds and the table's size of 8 must
    // change together.
    for (int c = 0; c < 4; ++c) row->addLayout(_tip_column(TIP_COLUMNS[r * 4 + c]));
    rows->addLayout(row);
  }
  layout->addWidget(tips, 0, Qt::AlignCenter);

  const QString address = QString::fromUtf8(START_PAGE_MAKER_ADDRESS);
  const QString maker = QString::fromUtf8(START_PAGE_MAKER);
  auto* footer = new QLabel(address.isEmpty() ? maker : maker + QLatin1Char(' ') + address);
  footer->setObjectName(QStringLiteral("startPageFooter"));
  footer->setAlignment(Qt::AlignCenter);
  layout->addWidget(footer, 0, Qt::AlignCenter);
  return true;
}

QWidget* build_start_page(QWidget* parent) {
  QWidget* page = build_start_page_frame(parent);
  // The result can be ignored: a new frame has the right name and an empty layout.
  fill_start_page(page);
  return page;
}
