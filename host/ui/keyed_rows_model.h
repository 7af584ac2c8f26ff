#pragma once

class QObject;
class QVariant;

namespace tavrel {

// A list model for a QML Repeater whose delegates outlive an update. A new list is applied as
// the removals, moves, insertions and changed rows that turn the old one into it, rows told
// apart by a key field: a row that stays keeps its delegate, and an unchanged list changes
// nothing. (An inline array model instead destroys and recreates every delegate on each
// change, which a layout polishing at that moment may still be reading.)
// Each row is one role, `row`: the row's map, or its text in a list of texts. Qt stays in the
// source file. Main thread.
class KeyedRowsModel {
 public:
  // A model owned by `parent` whose rows are keyed by their `keyField` (a list of texts by the
  // texts). Rows of equal keys are told apart by their order.
  static QObject* make(QObject& parent, const char* keyField);
  // Makes the rows those of `rows`, a list of maps or of texts.
  static void setRows(QObject& model, const QVariant& rows);

  KeyedRowsModel() = delete;
};

}  // namespace tavrel
