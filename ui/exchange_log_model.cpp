#include "exchange_log_model.h"

#include "window_texts.h"

#include <algorithm>

namespace {

// A chunk's frame is 257 bytes, 771 characters of hex, all laid out and elided at every repaint of its row.
// The row shows its start and its end (the CRC and the answer), more than the column holds at any width; the
// tooltip and the saved file have the whole.
constexpr int hex_shown_end = 72;

QString shown_hex(const QString &hex) {
    if (hex.size() <= 2 * hex_shown_end + 3)
        return hex;
    return hex.left(hex_shown_end) + QStringLiteral(" … ") + hex.right(hex_shown_end);
}

} // namespace

ExchangeLogModel::ExchangeLogModel(QObject *parent) : QAbstractTableModel(parent) {}

void ExchangeLogModel::drop_front(std::size_t count) {
    count = std::min(count, entries_.size());
    if (count == 0)
        return;
    const std::uint64_t end = first_ + count;
    const std::size_t failed_going =
        static_cast<std::size_t>(std::lower_bound(failed_.begin(), failed_.end(), end) - failed_.begin());
    const std::size_t rows_going = failed_only_ ? failed_going : count;
    if (rows_going > 0)
        beginRemoveRows(QModelIndex(), 0, static_cast<int>(rows_going) - 1);
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count));
    failed_.erase(failed_.begin(), failed_.begin() + static_cast<std::ptrdiff_t>(failed_going));
    first_ = end;
    if (rows_going > 0)
        endRemoveRows();
}

void ExchangeLogModel::append(const tonalit::LogEntries &entries) {
    const std::size_t capacity = tonalit::ExchangeLog::capacity;
    // Of more than the capacity only the last ones would stay.
    const std::size_t skipped = entries.size() > capacity ? entries.size() - capacity : 0;
    const std::size_t coming = entries.size() - skipped;
    if (coming == 0)
        return;
    if (entries_.size() + coming > capacity)
        drop_front(entries_.size() + coming - capacity);
    std::size_t failed_coming = 0;
    for (std::size_t i = skipped; i < entries.size(); ++i)
        failed_coming += entries[i]->failed() ? 1 : 0;
    const std::size_t rows_coming = failed_only_ ? failed_coming : coming;
    const int row = rowCount();
    if (rows_coming > 0)
        beginInsertRows(QModelIndex(), row, row + static_cast<int>(rows_coming) - 1);
    for (std::size_t i = skipped; i < entries.size(); ++i) {
        if (entries[i]->failed())
            failed_.push_back(first_ + entries_.size());
        entries_.push_back(entries[i]);
    }
    if (rows_coming > 0)
        endInsertRows();
}

void ExchangeLogModel::clear() {
    beginResetModel();
    first_ += entries_.size();
    entries_.clear();
    failed_.clear();
    endResetModel();
}

void ExchangeLogModel::set_failed_only(bool on) {
    if (on == failed_only_)
        return;
    beginResetModel();
    failed_only_ = on;
    endResetModel();
}

int ExchangeLogModel::rowCount(const QModelIndex &parent) const {
    if (parent.isValid())
        return 0;
    return static_cast<int>(failed_only_ ? failed_.size() : entries_.size());
}

int ExchangeLogModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : column_count; }

const tonalit::LogEntry &ExchangeLogModel::entry_at(int row) const {
    const auto at = static_cast<std::size_t>(row);
    return *entries_[failed_only_ ? static_cast<std::size_t>(failed_[at] - first_) : at];
}

QVariant ExchangeLogModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == exchange_column)
            return QString::fromStdString(entry_at(index.row()).text());
        return shown_hex(QString::fromStdString(entry_at(index.row()).hex()));
    case Qt::ToolTipRole: // a long write's frame does not fit the column
        if (index.column() == bytes_column) {
            const std::string hex = entry_at(index.row()).hex();
            if (!hex.empty())
                return QString::fromStdString(hex);
        }
        return {};
    case failed_role:
        return entry_at(index.row()).failed();
    default:
        return {};
    }
}

QVariant ExchangeLogModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case exchange_column:
        return QString::fromUtf8(window_texts::log_exchange_column);
    case bytes_column:
        return QString::fromUtf8(window_texts::log_bytes_column);
    default:
        return {};
    }
}

// A log line never has children: this spares the tree view's layout a question per row.
Qt::ItemFlags ExchangeLogModel::flags(const QModelIndex &index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}
