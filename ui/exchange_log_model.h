#pragma once
// The exchange log's lines as the page's view shows them: the last ExchangeLog::capacity entries taken from
// the log, all of them or only the failed ones. An entry's text and bytes are made when the view asks for a
// row, so a refresh costs what the rows on screen cost; new lines are inserted at the end and the oldest
// removed at the front, no row made again.

#include "exchange_log.h"

#include <QAbstractTableModel>

#include <cstdint>
#include <deque>
#include <memory>

class ExchangeLogModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // Whether the line's exchange got no good answer (a bool).
    static constexpr int failed_role = Qt::UserRole;
    enum Column { exchange_column, bytes_column, column_count };

    explicit ExchangeLogModel(QObject *parent = nullptr);

    // The new lines at the end; past capacity the oldest go.
    void append(const tonalit::LogEntries &entries);
    void clear();
    // Only the failed exchanges are rows; the others are kept, not dropped, and come back when it is off.
    void set_failed_only(bool on);
    bool failed_only() const { return failed_only_; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    const tonalit::LogEntry &entry_at(int row) const;
    // Drops the oldest entries, count of them, telling the view of the rows that go.
    void drop_front(std::size_t count);

    std::deque<std::shared_ptr<const tonalit::LogEntry>> entries_;
    std::uint64_t first_ = 0;          // the number of entries_.front() in the order of coming
    std::deque<std::uint64_t> failed_; // the numbers of the failed entries kept, in order
    bool failed_only_ = false;
};
