#include "host/ui/keyed_rows_model.h"

#include <QAbstractItemModelTester>
#include <QAbstractListModel>
#include <QObject>
#include <QPersistentModelIndex>
#include <QVariant>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel {
namespace {

QVariantMap device(const char* id, const char* name) { return {{"id", id}, {"name", name}}; }

QVariantList devices(std::initializer_list<std::pair<const char*, const char*>> rows) {
  QVariantList list;
  for (const auto& [id, name] : rows) list.push_back(device(id, name));
  return list;
}

// A model, checked by Qt's own model tester on every change, and what it told its views.
struct Watched {
  QObject owner;
  QAbstractListModel* model;
  QAbstractItemModelTester tester;
  std::vector<std::string> said;

  explicit Watched(const char* keyField)
      : model(qobject_cast<QAbstractListModel*>(KeyedRowsModel::make(owner, keyField))),
        tester(model, QAbstractItemModelTester::FailureReportingMode::Fatal) {
    using M = QAbstractItemModel;
    QObject::connect(model, &M::rowsRemoved, [this](const QModelIndex&, int first, int last) {
      said.push_back("remove " + std::to_string(first) + "-" + std::to_string(last));
    });
    QObject::connect(model, &M::rowsInserted, [this](const QModelIndex&, int first, int last) {
      said.push_back("insert " + std::to_string(first) + "-" + std::to_string(last));
    });
    QObject::connect(model, &M::rowsMoved, [this](const QModelIndex&, int from, int, const QModelIndex&, int to) {
      said.push_back("move " + std::to_string(from) + ">" + std::to_string(to));
    });
    QObject::connect(model, &M::dataChanged, [this](const QModelIndex& from, const QModelIndex&) {
      said.push_back("change " + std::to_string(from.row()));
    });
    QObject::connect(model, &M::modelReset, [this] { said.push_back("reset"); });
  }

  void set(const QVariantList& rows) { KeyedRowsModel::setRows(*model, rows); }
  QVariantList rows() const {
    QVariantList out;
    const int role = model->roleNames().key("row");
    for (int row = 0; row < model->rowCount(); ++row) out.push_back(model->data(model->index(row), role));
    return out;
  }
};

struct Change {
  const char* name;
  QVariantList before;
  QVariantList after;
  std::vector<std::string> said;
};

TEST(KeyedRowsModel, AppliesAListAsTheRowChangesThatMakeIt) {
  const Change cases[] = {
      {"the same list", devices({{"a", "Ada"}, {"b", "Bo"}}), devices({{"a", "Ada"}, {"b", "Bo"}}), {}},
      {"a rename", devices({{"a", "Ada"}, {"b", "Bo"}}), devices({{"a", "Ada"}, {"b", "Bob"}}), {"change 1"}},
      {"a removal", devices({{"a", "Ada"}, {"b", "Bo"}, {"c", "Cy"}}), devices({{"a", "Ada"}, {"c", "Cy"}}),
       {"remove 1-1"}},
      {"an addition", devices({{"a", "Ada"}}), devices({{"c", "Cy"}, {"a", "Ada"}}), {"insert 0-0"}},
      {"a move", devices({{"a", "Ada"}, {"b", "Bo"}, {"c", "Cy"}}), devices({{"c", "Cy"}, {"a", "Ada"}, {"b", "Bo"}}),
       {"move 2>0"}},
      {"all at once", devices({{"a", "Ada"}, {"b", "Bo"}, {"c", "Cy"}}), devices({{"d", "Di"}, {"c", "Cyd"}, {"a", "Ada"}}),
       {"remove 1-1", "insert 0-0", "move 2>1", "change 1"}},
      {"emptied", devices({{"a", "Ada"}, {"b", "Bo"}}), {}, {"remove 1-1", "remove 0-0"}},
      {"texts, one of two equal ones going", {"x", "y", "x"}, {"x", "y"}, {"remove 2-2"}},
  };
  for (const auto& change : cases) {
    Watched watched("id");
    watched.set(change.before);
    watched.said.clear();
    watched.set(change.after);
    EXPECT_EQ(watched.said, change.said) << change.name;
    EXPECT_EQ(watched.rows(), change.after) << change.name;
  }
}

// A view's delegate follows its row's index: a row that stays keeps it through any update.
TEST(KeyedRowsModel, ARowThatStaysKeepsItsPlace) {
  Watched watched("id");
  watched.set(devices({{"a", "Ada"}, {"b", "Bo"}, {"c", "Cy"}}));
  const QPersistentModelIndex bo(watched.model->index(1));
  watched.set(devices({{"d", "Di"}, {"b", "Bo's iPad"}, {"e", "Ed"}}));
  watched.set(devices({{"b", "Bo's iPad"}}));
  ASSERT_TRUE(bo.isValid());
  EXPECT_EQ(bo.row(), 0);
  EXPECT_EQ(bo.data(watched.model->roleNames().key("row")).toMap().value("name"), "Bo's iPad");
  EXPECT_EQ(watched.model->property("count").toInt(), 1);
}

}  // namespace
}  // namespace tavrel
