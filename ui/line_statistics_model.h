#pragma once
// The line statistics since the connect as the log page's table shows them: one row per address. A new
// look changes each row that changed in one go, so the view measures and repaints a row once per look, not
// once per number in it.

#include "line_statistics.h"

#include <QAbstractTableModel>
#include <QStringList>

#include <vector>

class LineStatisticsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { address_column, exceptions_column = 9, column_count = 14 };

    explicit LineStatisticsModel(QObject *parent = nullptr);

    void show(const tonalit::LineStatistics &statistics);
    // The address of a row.
    int address_at(int row) const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    struct Row {
        int address = 0;
        QStringList texts;
        QString exceptions_tip; // the exceptions by code
        bool operator!=(const Row &other) const {
            return address != other.address || texts != other.texts || exceptions_tip != other.exceptions_tip;
        }
    };
    std::vector<Row> rows_;
};
