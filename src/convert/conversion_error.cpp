// Names of the conversion failure kinds.
#include "convert/conversion_error.h"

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
  return "None";
}
