// The page-scope question asked before every single-document export: current page, all pages
// or a range (and, for images, PNG or JPEG).
#pragma once

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QButtonGroup;
class QRadioButton;
class QSpinBox;

struct SaveAsPageScope {
  std::optional<std::vector<int>> page_indices;  // none: all pages
  int current_page = 0;
  int page_count = 1;
  std::optional<QString> save_format;  // "png" or "jpeg", only when asked
};

// "" for all pages, "_第{n}页" for one, "_第{a}-{b}页" for several.
QString save_as_page_name_suffix(const std::optional<std::vector<int>>& pages);
// The pages an export covers: the page count for all, else the list's length.
int save_as_progress_page_count(const std::optional<std::vector<int>>& pages, int page_count);
// The document's base name without extension, with < > : / \ | ? * and '"' made "_".
QString save_as_safe_base_name(const QString& filepath);
// Beside the document: base name, suffix, "." and the extension.
// A chosen target without an extension gets the format's, as the file dialog would add it.
QString save_as_target_with_extension(const QString& chosen, const QString& extension);
QString save_as_default_target(const QString& filepath, const std::optional<std::vector<int>>& pages,
                               const QString& extension);

class SaveAsPageScopeDialog : public QDialog {
  Q_OBJECT
 public:
  SaveAsPageScopeDialog(QWidget* parent, const QString& title, int current_page, int page_count,
                        bool include_image_format);

  // The choice as it stands (what OK gives).
  SaveAsPageScope scope() const;
  // OK: refuses a range whose start lies after its end, with the warning over this dialog.
  void accept() override;

  QRadioButton* current_button = nullptr;
  QRadioButton* all_button = nullptr;
  QRadioButton* range_button = nullptr;
  QSpinBox* from_spin = nullptr;
  QSpinBox* to_spin = nullptr;
  QRadioButton* png_button = nullptr;
  QRadioButton* jpeg_button = nullptr;
  // Shows the refusal (a warning box unless a test replaces it).
  std::function<void(const QString& title, const QString& text)> warn;

 private:
  void _update_range_enabled();
  int _current_page;
  int _page_count;
  bool _include_image_format;
};
