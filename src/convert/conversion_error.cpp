// Names of the conversion failure kinds.
#include "convert/conversion_error.h"

// Gives a failure kind two texts: its enumerator name for logs and a Chinese sentence for the
// reader. Both come from stateless switches over the same enum, so a new kind needs a case in the
// first and, unless the general sentence will do, one in the second.
const char* conversion_error_kind_name(ConversionErrorKind kind) {
  switch (kind) {
    case ConversionErrorKind::None: return "None";
    case ConversionErrorKind::MupdfMissing: return "MupdfMissing";
    case ConversionErrorKind::MupdfInitFailed: return "MupdfInitFailed";
    case ConversionErrorKind::RendererMissing: return "RendererMissing";
    case ConversionErrorKind::EmptySource: return "EmptySource";
    case ConversionErrorKind::ReadFailed: return "ReadFailed";
    case ConversionErrorKind::OpenFailed: return "OpenFailed";
    case ConversionErrorKind::NoPages: return "NoPages";
    case ConversionErrorKind::LayoutFailed: return "LayoutFailed";
    case ConversionErrorKind::WriteFailed: return "WriteFailed";
    case ConversionErrorKind::Cancelled: return "Cancelled";
    case ConversionErrorKind::Refused: return "Refused";
    case ConversionErrorKind::ChildCrashed: return "ChildCrashed";
    case ConversionErrorKind::ChildLimit: return "ChildLimit";
    case ConversionErrorKind::ChildTimedOut: return "ChildTimedOut";
  }
  // Reached for a value outside the enumerators, such as one cast from an integer.
  return "None";
}

namespace {

// One ideograph is enough; full-width punctuation alone does not count.
bool has_chinese(const QString& text) {
  for (const QChar c : text)
    if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
  return false;
}

}  // namespace

QString conversion_error_text_for_people(ConversionErrorKind kind, const QString& detail) {
  if (has_chinese(detail)) return detail;
  QString cause;
  switch (kind) {
    case ConversionErrorKind::ReadFailed: cause = QStringLiteral("无法读取文件"); break;
    case ConversionErrorKind::OpenFailed: cause = QStringLiteral("文件已损坏或不是可识别的格式，无法打开"); break;
    case ConversionErrorKind::NoPages: cause = QStringLiteral("文档中没有可转换的页面"); break;
    case ConversionErrorKind::LayoutFailed: cause = QStringLiteral("文档内容已损坏，无法转换"); break;
    case ConversionErrorKind::WriteFailed: cause = QStringLiteral("无法写入转换结果"); break;
    case ConversionErrorKind::EmptySource: cause = QStringLiteral("文件为空"); break;
    case ConversionErrorKind::MupdfInitFailed: cause = QStringLiteral("MuPDF 无法初始化"); break;
    // Cancelled, Refused and the Child kinds, among others, share this general sentence.
    default: cause = QStringLiteral("转换失败"); break;
  }
  const QString trimmed = detail.trimmed();
  // OpenFailed with the detail " bad xref\n" gives its cause followed by （bad xref）. A single arg
  // call fills both places, so a "%1" inside the detail stays plain text.
  return trimmed.isEmpty() ? cause : QStringLiteral("%1（%2）").arg(cause, trimmed);
}
