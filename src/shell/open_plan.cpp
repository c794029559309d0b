// The opening plan and the opening's work on its job.
#include "shell/open_plan.h"

#include <QFile>
#include <QFileInfo>

#include "convert/convert_mupdf.h"
#include "convert/convert_text.h"
#include "convert/markdown_story.h"
#include "core/console.h"
#include "shell/open_rules.h"

// Takes a document from its path to a loaded PDF. plan_open() turns the path into a plan of
// format, converter, cache and messages, and run_open_work() carries it out through services
// handed in by the caller. The work goes from a refusal check through a cached copy or a
// conversion to the load. A load that fails leads to one fresh conversion if the copy came from a
// cache, or to one MuPDF repair if the source is a PDF. In the names given here an unsupported
// format reads "pdf", like a PDF.
QString document_format_name(DocumentFormat format) {
  switch (format) {
    case DocumentFormat::Epub: return QStringLiteral("epub");
    case DocumentFormat::Markdown: return QStringLiteral("md");
    case DocumentFormat::Mupdf: return QStringLiteral("mupdf");
    case DocumentFormat::Image: return QStringLiteral("image");
    case DocumentFormat::Pdf:
    case DocumentFormat::Unsupported: break;
  }
  return QStringLiteral("pdf");
}

OpenPlan plan_open(const QString& path) {
  OpenPlan plan;
  // Made absolute first, so the cache look-up, the conversion and the document work on the same
  // path whatever the current directory is later.
  plan.filepath = QFileInfo(path).absoluteFilePath();
  const QString name = source_format_for_path(plan.filepath);
  if (name == QLatin1String("md")) {
    plan.format = DocumentFormat::Markdown;
    plan.converter = ConversionJobKind::Markdown;
    plan.needs_mupdf = true;
    plan.missing_mupdf_text = QStringLiteral("未安装 MuPDF，无法将 Markdown 排版为 PDF。\n请安装后重试。");
    plan.cache = CacheLookup::MarkdownStory;
    plan.copy = LoadedCopy::Kept;
    plan.progress_label = QStringLiteral("正在渲染 Markdown…");
    plan.progress_title = QStringLiteral("Markdown 排版");
    plan.failure_title = QStringLiteral("Markdown 渲染失败");
  } else if (name == QLatin1String("mupdf")) {
    plan.format = DocumentFormat::Mupdf;
    plan.converter = ConversionJobKind::Mupdf;
    plan.needs_mupdf = true;
    plan.missing_mupdf_text = QStringLiteral("未安装 MuPDF，无法打开 XPS/CBZ/MOBI/FB2/SVG/TXT 文件。\n请安装后重试。");
    plan.cache = CacheLookup::Mupdf;
    // Only text files take this step, whatever their case: NOTE.TXT counts, book.mobi does not.
    // convert_once() then uses the UTF-8 copy as its source.
    plan.utf8_copy_first = plan.filepath.toLower().endsWith(QLatin1String(".txt"));
    plan.copy = LoadedCopy::Kept;
    plan.progress_label = QStringLiteral("正在准备转换文件...");
    plan.progress_title = QStringLiteral("文档转换");
    plan.failure_title = QStringLiteral("转换失败");
    plan.failure_prefix = QStringLiteral("无法将文件转换为 PDF：\n");
  } else if (name == QLatin1String("epub")) {
    plan.format = DocumentFormat::Epub;
    plan.converter = ConversionJobKind::Epub;
    plan.needs_mupdf = true;
    plan.missing_mupdf_text = QStringLiteral("未安装 MuPDF，无法打开 EPUB 文件。\n请安装后重试。");
    plan.cache = CacheLookup::Epub;
    plan.copy = LoadedCopy::Kept;
    plan.progress_label = QStringLiteral("正在准备转换EPUB文件...");
    plan.progress_title = QStringLiteral("EPUB转换");
    plan.failure_title = QStringLiteral("转换失败");
    plan.failure_prefix = QStringLiteral("无法将EPUB转换为PDF：\n");
  } else if (name == QLatin1String("image")) {
    // Every opening of a picture makes its own copy, without a progress window.
    plan.format = DocumentFormat::Image;
    plan.converter = ConversionJobKind::Image;
    plan.copy = LoadedCopy::Temporary;
    plan.failure_title = QStringLiteral("转换失败");
    plan.failure_prefix = QStringLiteral("无法将图片转换为PDF：\n");
  } else if (plan.filepath.toLower().endsWith(QLatin1String(".pdf"))) {
    plan.format = DocumentFormat::Pdf;
  }
  return plan;
}

// Used only after a PDF failed to load. It keeps the path and the PDF format and adds a converter
// and a cache, so convert_once() can run the repair like any other conversion.
OpenPlan repair_plan(const OpenPlan& pdf_plan) {
  OpenPlan plan;
  plan.filepath = pdf_plan.filepath;
  plan.format = DocumentFormat::Pdf;
  plan.converter = ConversionJobKind::RepairPdf;
  plan.cache = CacheLookup::RepairedPdf;
  plan.copy = LoadedCopy::Kept;
  plan.progress_label = QStringLiteral("正在修复 PDF 文件...");
  plan.progress_title = QStringLiteral("文档转换");
  return plan;
}

CopyOwnership copy_ownership(const OpenPlan& plan, const QString& copy_path) {
  // For a kept copy the ownership is worked out from the copy's path; any other kind passes
  // through with an empty keep note.
  if (plan.copy == LoadedCopy::Kept) return conversion_copy_ownership(copy_path);
  return CopyOwnership{plan.copy, QString()};
}

// The work reaches conversion, caches and the text copy only through these functions, so a caller
// can hand in others without changing run_open_work().
OpenWorkServices default_open_work_services() {
  OpenWorkServices s;
  s.convert = [](const ConversionRequest& request, ConversionProgress* progress) {
    return run_conversion_in_child(request, progress);
  };
  s.look_up = [](CacheLookup cache, const QString& source) -> std::optional<QString> {
    switch (cache) {
      case CacheLookup::Epub: return _check_epub_cache(source);
      case CacheLookup::Mupdf: return _check_mupdf_cache(source);
      case CacheLookup::RepairedPdf: return _check_repaired_pdf_cache(source);
      case CacheLookup::MarkdownStory: {
        const QString hit = markdown_story_cache::_check_markdown_story_cache(source);
        // This look-up reports a miss as an empty string. Passed on as it is, it would count as a
        // hit with no file behind it.
        if (hit.isEmpty()) return std::nullopt;
        return hit;
      }
      case CacheLookup::None: break;
    }
    return std::nullopt;
  };
  s.utf8_copy = [](const QString& txt) { return _prepare_txt_for_open(txt); };
  return s;
}

namespace {

// One conversion (or its cached result) of the plan's source.
struct Converted {
  bool ok = false;
  bool cancelled = false;
  bool from_cache = false;
  QString pdf_path;
  QString error;
};

// The plan must have a converter, since it is dereferenced below. run_open_work() calls this only
// for plans with one, and repair_plan() sets its own.
Converted convert_once(const OpenPlan& plan, bool use_cache, double xps_dpi, ConversionProgress& progress,
                       const OpenWorkServices& services) {
  Converted out;
  // The cache is asked about the same file that would be converted, so for a text file that is the
  // UTF-8 copy and not the original.
  const QString source = plan.utf8_copy_first ? services.utf8_copy(plan.filepath) : plan.filepath;
  if (use_cache && plan.cache != CacheLookup::None) {
    if (const std::optional<QString> hit = services.look_up(plan.cache, source)) {
      if (plan.format == DocumentFormat::Markdown)
        console_print(QStringLiteral("使用 Markdown 渲染缓存: %1").arg(QFileInfo(*hit).fileName()));
      out.ok = true;
      out.from_cache = true;
      out.pdf_path = *hit;
      return out;
    }
  }
  // Checked after the cache, so a hit is returned even when cancelled, while a cancelled
  // conversion is never started.
  if (progress.is_cancelled()) {
    out.cancelled = true;
    console_print(QStringLiteral("已取消转换: %1").arg(source));
    return out;
  }
  // The first report opens the progress window (for the plans that have one).
  progress.set_label_text(plan.progress_label);
  ConversionRequest request;
  request.kind = *plan.converter;
  request.source_path = source;
  request.xps_dpi = xps_dpi;
  const ConversionResult r = services.convert(request, &progress);
  // Kept apart from a failure, so that fail() can report Cancelled and not ConversionFailed.
  if (r.kind == ConversionErrorKind::Cancelled) {
    out.cancelled = true;
    console_print(QStringLiteral("已取消转换: %1").arg(source));
    return out;
  }
  out.ok = r.ok;
  out.pdf_path = r.pdf_path;
  out.error = r.error;
  return out;
}

void print_converted(const OpenPlan& plan, const Converted& c) {
  switch (plan.format) {
    case DocumentFormat::Markdown:
      // A Markdown hit already printed its own line in convert_once(); the other formats print the
      // same line for a hit as for a conversion.
      if (!c.from_cache) console_print(QStringLiteral("Markdown 已渲染为 PDF: %1").arg(c.pdf_path));
      break;
    case DocumentFormat::Mupdf:
      console_print(QStringLiteral("%1 文件已转换为临时 PDF: %2")
                        .arg(QFileInfo(plan.filepath).suffix().toUpper(), c.pdf_path));
      break;
    case DocumentFormat::Epub:
      console_print(QStringLiteral("EPUB文件已转换为临时PDF: %1").arg(c.pdf_path));
      break;
    case DocumentFormat::Image:
      console_print(QStringLiteral("图片文件已转换为临时PDF: %1").arg(c.pdf_path));
      break;
    case DocumentFormat::Pdf:
    case DocumentFormat::Unsupported: break;
  }
}

std::shared_ptr<PDFDocument> document_for(const OpenPlan& plan, const QString& loaded) {
  auto doc = std::make_shared<PDFDocument>(plan.filepath, document_format_name(plan.format));
  // An empty path means nothing was converted, and the document then loads its own source file.
  // Otherwise the ownership is handed over with the path, before the load.
  if (!loaded.isEmpty()) {
    const CopyOwnership owner = copy_ownership(plan, loaded);
    doc->set_loaded_path(loaded, owner.copy, owner.keep_note);
  }
  return doc;
}

}  // namespace

OpenOutcome run_open_work(const OpenPlan& plan, double xps_dpi, ConversionProgress& progress,
                          const OpenWorkServices& services) {
  OpenOutcome outcome;
  Converted converted;
  // Fills the shared outcome and returns a copy, so each failed conversion can leave the function
  // in one statement.
  const auto fail = [&](const Converted& c) {
    outcome.kind = c.cancelled ? OpenOutcomeKind::Cancelled : OpenOutcomeKind::ConversionFailed;
    outcome.error = c.error;
    return outcome;
  };
  // Comes before any conversion or load, so a refused source is never opened by either. With a
  // converter the refusal ends as ConversionFailed, without one as Error.
  if (const std::optional<QString> refusal = conversion_source_refusal(plan.filepath)) {
    if (!plan.converter) {
      // A PDF path that is no regular file: PDFium would wait on it for good.
      outcome.kind = OpenOutcomeKind::Error;
      outcome.error = *refusal;
      return outcome;
    }
    converted.error = *refusal;
    return fail(converted);
  }
  if (plan.converter) {
    converted = convert_once(plan, true, xps_dpi, progress, services);
    if (!converted.ok) return fail(converted);
    print_converted(plan, converted);
  }
  std::shared_ptr<PDFDocument> doc = document_for(plan, converted.pdf_path);
  bool loaded = doc->load_pdf();
  // Images are not looked up in a cache; the other converted formats are.
  const bool cached_format = plan.converter && plan.format != DocumentFormat::Image;
  // Only a copy from the cache gets a second try. The new conversion skips the look-up and so
  // leaves from_cache false, and a copy that was just made is not converted again.
  if (!loaded && cached_format && converted.from_cache) {
    // A damaged cache file would keep the document unopenable: it goes, and one fresh
    // conversion takes its place.
    console_print(
        QStringLiteral("转换缓存无法打开，已删除并重新转换: %1").arg(QFileInfo(converted.pdf_path).fileName()));
    // Removed before the conversion, so the damaged file is gone even if the new attempt fails or
    // is cancelled.
    QFile::remove(converted.pdf_path);
    converted = convert_once(plan, false, xps_dpi, progress, services);
    if (!converted.ok) return fail(converted);
    print_converted(plan, converted);
    doc = document_for(plan, converted.pdf_path);
    loaded = doc->load_pdf();
  }
  // Not kept for the next open either.
  if (!loaded && cached_format) QFile::remove(converted.pdf_path);
  // A PDF plan has no converter, so the document that failed to load here is the user's own file,
  // and that file is not removed.
  if (!loaded && plan.format == DocumentFormat::Pdf) {
    // What PDFium refuses MuPDF may repair (a cut file, a broken cross-reference table).
    const OpenPlan repair = repair_plan(plan);
    // The repair may itself come from the cache, so a PDF repaired once need not be repaired again
    // at the next opening.
    const Converted fixed = convert_once(repair, true, xps_dpi, progress, services);
    if (fixed.cancelled) {
      outcome.kind = OpenOutcomeKind::Cancelled;
      return outcome;
    }
    // A failed repair is only logged. The outcome becomes Unopenable, because the PDF failed to
    // load and no conversion was asked for.
    if (!fixed.ok) console_print(QStringLiteral("MuPDF 也无法修复此 PDF: %1").arg(fixed.error));
    if (fixed.ok) {
      const CopyOwnership owner = copy_ownership(repair, fixed.pdf_path);
      // The same document is pointed at the repaired copy, so its file path still names the
      // original.
      doc->set_loaded_path(fixed.pdf_path, owner.copy, owner.keep_note);
      loaded = doc->load_pdf();
      if (loaded) {
        console_print(QStringLiteral("PDFium 无法打开此 PDF，已用 MuPDF 修复: %1 -> %2")
                          .arg(plan.filepath, QFileInfo(fixed.pdf_path).fileName()));
      } else {
        // Left in place, the useless copy could be found by the cache look-up at the next opening.
        QFile::remove(fixed.pdf_path);
      }
    }
  }
  outcome.kind = loaded ? OpenOutcomeKind::Opened : OpenOutcomeKind::Unopenable;
  // The document is handed out only when it loaded; otherwise it is dropped here, and receivers
  // must check the kind before using it.
  if (loaded) outcome.document = std::move(doc);
  return outcome;
}
