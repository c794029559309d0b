// The page-scope dialog and the default names that follow from its answer.
#include "export/save_as_page_scope.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

// Asks which pages to export and derives default file names from the answer. The dialog opens on
// the current page, accept() holds back a reversed range, and scope() reads the buttons into a
// SaveAsPageScope whose 0-based list is left unset for all pages. The free functions take that
// optional list for the name suffix and the progress count, and treat an empty list like an unset
// one. Labels, spin boxes and file names count from 1, so 1 is added or taken off wherever they
// meet the list.
QString save_as_page_name_suffix(const std::optional<std::vector<int>>& pages) {
  if (!pages || pages->empty()) return QString();
  if (pages->size() == 1) return QStringLiteral("_第%1页").arg(pages->front() + 1);
  // Only the two ends are read, so the list must be ascending, and gaps do not show: {0, 2, 5}
  // gives "_第1-6页".
  return QStringLiteral("_第%1-%2页").arg(pages->front() + 1).arg(pages->back() + 1);
}

int save_as_progress_page_count(const std::optional<std::vector<int>>& pages, int page_count) {
  if (!pages || pages->empty()) return page_count;
  return int(pages->size());
}

QString save_as_safe_base_name(const QString& filepath) {
  // Only the last extension is cut: "report.v2.pdf" gives "report.v2".
  QString base = QFileInfo(filepath).completeBaseName();
  for (QChar& c : base) {
    if (QStringLiteral("<>:/\\|?*\"").contains(c)) c = QLatin1Char('_');
  }
  return base;
}

QString save_as_default_target(const QString& filepath, const std::optional<std::vector<int>>& pages,
                               const QString& extension) {
  const QDir folder = QFileInfo(filepath).absoluteDir();
  return folder.filePath(save_as_safe_base_name(filepath) + save_as_page_name_suffix(pages) + QLatin1Char('.') +
                         extension);
}

QString save_as_target_with_extension(const QString& chosen, const QString& extension) {
  // An empty choice stays empty, so it does not turn into a bare ".pdf". Any suffix counts as an
  // extension, not just the requested one: "notes.txt" stays as it is when "pdf" is asked for.
  if (chosen.isEmpty() || extension.isEmpty() || !QFileInfo(chosen).suffix().isEmpty()) return chosen;
  return chosen + QLatin1Char('.') + extension;
}

// The page count is raised to at least 1 because the spin boxes run from 1 to it and std::clamp
// needs a lower bound no greater than the upper one.
SaveAsPageScopeDialog::SaveAsPageScopeDialog(QWidget* parent, const QString& title, int current_page, int page_count,
                                             bool include_image_format)
    : QDialog(parent), _current_page(current_page), _page_count(std::max(1, page_count)),
      _include_image_format(include_image_format) {
  setWindowTitle(title);
  setModal(true);
  setMinimumWidth(340);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("请选择要保存的页面："), this));
  current_button = new QRadioButton(QStringLiteral("当前页（第 %1 页）").arg(current_page + 1), this);
  all_button = new QRadioButton(QStringLiteral("所有页（共 %1 页）").arg(_page_count), this);
  range_button = new QRadioButton(QStringLiteral("页码范围："), this);
  current_button->setChecked(true);
  layout->addWidget(current_button);
  layout->addWidget(all_button);
  auto* row = new QHBoxLayout();
  row->addWidget(range_button);
  row->addWidget(new QLabel(QStringLiteral("从"), this));
  from_spin = new QSpinBox(this);
  row->addWidget(from_spin);
  row->addWidget(new QLabel(QStringLiteral("页到"), this));
  to_spin = new QSpinBox(this);
  row->addWidget(to_spin);
  row->addWidget(new QLabel(QStringLiteral("页"), this));
  row->addStretch();
  for (QSpinBox* s : {from_spin, to_spin}) {
    s->setRange(1, _page_count);
    // Both boxes start on the current page, so an untouched range covers one page: index 4 of 10
    // pages shows as 5 in each.
    s->setValue(std::clamp(current_page + 1, 1, _page_count));
    s->setMaximumWidth(60);
  }
  layout->addLayout(row);
  if (include_image_format) {
    layout->addWidget(new QLabel(QStringLiteral("\n图片格式："), this));
    // A group of their own, so they do not take the page buttons' exclusivity.
    auto* format_box = new QWidget(this);
    auto* format_layout = new QVBoxLayout(format_box);
    format_layout->setContentsMargins(0, 0, 0, 0);
    png_button = new QRadioButton(QStringLiteral("PNG（推荐，支持透明背景）"), format_box);
    jpeg_button = new QRadioButton(QStringLiteral("JPEG（文件更小）"), format_box);
    png_button->setChecked(true);
    format_layout->addWidget(png_button);
    format_layout->addWidget(jpeg_button);
    layout->addWidget(format_box);
  }
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(QStringLiteral("确定"), QDialogButtonBox::AcceptRole)->setDefault(true);
  buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &SaveAsPageScopeDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  for (QRadioButton* b : {current_button, all_button, range_button}) {
    connect(b, &QRadioButton::toggled, this, [this] { _update_range_enabled(); });
  }
  // The current-page button was checked before these connections existed, so the spin boxes need
  // this call to start out disabled.
  _update_range_enabled();
  // Set as a member so that accept() can be run without a blocking message box once a caller has
  // replaced it.
  warn = [this](const QString& t, const QString& text) { QMessageBox::warning(this, t, text); };
}

void SaveAsPageScopeDialog::_update_range_enabled() {
  const bool on = range_button->isChecked();
  from_spin->setEnabled(on);
  to_spin->setEnabled(on);
}

SaveAsPageScope SaveAsPageScopeDialog::scope() const {
  SaveAsPageScope s;
  s.current_page = _current_page;
  s.page_count = _page_count;
  // With the all-pages button checked neither branch runs, and page_indices stays unset.
  if (current_button->isChecked()) {
    s.page_indices = std::vector<int>{_current_page};
  } else if (range_button->isChecked()) {
    std::vector<int> pages;
    // Converts the boxes to 0-based pages: 3 to 5 gives {2, 3, 4}. A reversed range gives an empty
    // list, which the naming functions would read as all pages; accept() refuses it for that
    // reason too.
    for (int p = from_spin->value() - 1; p <= to_spin->value() - 1; ++p) pages.push_back(p);
    s.page_indices = pages;
  }
  if (_include_image_format) {
    // The format buttons exist only when the image format was asked for, hence the null check; PNG
    // is the fallback.
    s.save_format = jpeg_button && jpeg_button->isChecked() ? QStringLiteral("jpeg") : QStringLiteral("png");
  }
  return s;
}

void SaveAsPageScopeDialog::accept() {
  if (range_button->isChecked() && from_spin->value() > to_spin->value()) {
    if (warn) warn(QStringLiteral("提示"), QStringLiteral("起始页不能大于结束页"));
    // Returning without calling QDialog::accept() keeps the dialog open so the range can be
    // corrected.
    return;
  }
  QDialog::accept();
}
