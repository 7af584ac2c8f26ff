#include "host/ui/keyed_rows_model.h"

#include <QAbstractListModel>
#include <QHash>
#include <QVariant>

#include "base/check.h"

namespace tavrel {

namespace {

class RowsModel final : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  RowsModel(QObject& parent, QString keyField) : QAbstractListModel(&parent), keyField_(std::move(keyField)) {}

  int count() const { return static_cast<int>(rows_.size()); }
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : count(); }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != kRowRole || !checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
    return rows_[index.row()].value;
  }
  QHash<int, QByteArray> roleNames() const override { return {{kRowRole, "row"}}; }

  void setRows(const QVariantList& values) {
    const int before = count();
    const auto wanted = keyed(values);
    removeMissing(wanted);
    for (qsizetype at = 0; at < wanted.size(); ++at) place(wanted[at], static_cast<int>(at));
    TAVREL_CHECK(rows_.size() == wanted.size(), "the rows follow the list");
    if (count() != before) Q_EMIT countChanged();
  }

 Q_SIGNALS:
  void countChanged();

 private:
  static constexpr int kRowRole = Qt::UserRole + 1;

  struct Row {
    QString key;
    QVariant value;
  };

  // Each row's key, the nth row of one key field getting "#n" after it.
  QList<Row> keyed(const QVariantList& values) const {
    QList<Row> rows;
    QHash<QString, int> seen;
    for (const auto& value : values) {
      const QString field = value.typeId() == QMetaType::QVariantMap ? value.toMap().value(keyField_).toString()
                                                                     : value.toString();
      rows.push_back({field + u'#' + QString::number(seen[field]++), value});
    }
    return rows;
  }

  int indexOf(const QString& key, int from) const {
    for (int at = from; at < count(); ++at) {
      if (rows_[at].key == key) return at;
    }
    return -1;
  }

  void removeMissing(const QList<Row>& wanted) {
    QHash<QString, bool> kept;
    for (const auto& row : wanted) kept.insert(row.key, true);
    for (int at = count() - 1; at >= 0; --at) {
      if (kept.contains(rows_[at].key)) continue;
      beginRemoveRows({}, at, at);
      rows_.removeAt(at);
      endRemoveRows();
    }
  }

  // Puts `row` at `at`: the row already there if it is that one, else moved up from further
  // down, else inserted; its value replaced where it changed.
  void place(const Row& row, int at) {
    const int found = indexOf(row.key, at);
    if (found < 0) {
      beginInsertRows({}, at, at);
      rows_.insert(at, row);
      endInsertRows();
      return;
    }
    if (found != at) {
      beginMoveRows({}, found, found, {}, at);
      rows_.move(found, at);
      endMoveRows();
    }
    if (rows_[at].value != row.value) {
      rows_[at].value = row.value;
      Q_EMIT dataChanged(index(at), index(at), {kRowRole});
    }
  }

  QString keyField_;
  QList<Row> rows_;
};

}  // namespace

QObject* KeyedRowsModel::make(QObject& parent, const char* keyField) {
  return new RowsModel(parent, QString::fromUtf8(keyField));
}

void KeyedRowsModel::setRows(QObject& model, const QVariant& rows) {
  auto* rowsModel = qobject_cast<RowsModel*>(&model);
  TAVREL_CHECK(rowsModel, "a model made by make()");
  rowsModel->setRows(rows.toList());
}

}  // namespace tavrel

#include "keyed_rows_model.moc"
