#include "line_statistics_model.h"

#include "line_verdict.h"
#include "window_texts.h"

#include <iterator>

namespace {

QString qtext(const std::string &text) { return QString::fromStdString(text); }

using window_texts::statistics_heads;
static_assert(std::size(statistics_heads) == LineStatisticsModel::column_count, "a title and a tip for each column");

} // namespace

LineStatisticsModel::LineStatisticsModel(QObject *parent) : QAbstractTableModel(parent) {}

void LineStatisticsModel::show(const tonalit::LineStatistics &statistics) {
    const auto &addresses = statistics.addresses();
    const int count = static_cast<int>(addresses.size());
    if (count < rowCount()) {
        beginRemoveRows(QModelIndex(), count, rowCount() - 1);
        rows_.resize(addresses.size());
        endRemoveRows();
    }
    std::vector<Row> fresh;
    for (const tonalit::AddressStatistics &s : addresses) {
        const std::string codes = tonalit::exceptions_by_code_text(s);
        fresh.push_back(
            {s.address,
             {QString::number(s.address), QString::number(s.requests), QString::number(s.answered),
              QString::number(s.timed_out), QString::number(s.echo_only), QString::number(s.port_gone),
              s.late > 0 ? QString::fromUtf8(window_texts::statistics_late).arg(s.late).arg(s.late_by_max.count())
                         : QStringLiteral("0"),
              QString::number(s.bad_crc), QString::number(s.bad_answer), QString::number(s.exception_count()),
              QString::number(s.repeats), QString::number(s.out_of_step),
              QStringLiteral("%1 / %2").arg(s.noise_bytes).arg(s.echo_bytes),
              qtext(tonalit::round_trip_text(s.round_trips))},
             codes.empty() ? QString() : QString::fromUtf8(window_texts::statistics_by_code) + qtext(codes)});
    }
    for (int row = 0; row < rowCount(); ++row)
        if (rows_[static_cast<std::size_t>(row)] != fresh[static_cast<std::size_t>(row)]) {
            rows_[static_cast<std::size_t>(row)] = std::move(fresh[static_cast<std::size_t>(row)]);
            Q_EMIT dataChanged(index(row, 0), index(row, column_count - 1));
        }
    if (count > rowCount()) {
        beginInsertRows(QModelIndex(), rowCount(), count - 1);
        rows_.insert(rows_.end(), std::make_move_iterator(fresh.begin() + rowCount()),
                     std::make_move_iterator(fresh.end()));
        endInsertRows();
    }
}

int LineStatisticsModel::address_at(int row) const { return rows_.at(static_cast<std::size_t>(row)).address; }

int LineStatisticsModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int LineStatisticsModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : column_count; }

QVariant LineStatisticsModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= column_count)
        return {};
    const Row &row = rows_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole)
        return row.texts.at(index.column());
    if (role == Qt::ToolTipRole && index.column() == exceptions_column && !row.exceptions_tip.isEmpty())
        return row.exceptions_tip;
    return {};
}

QVariant LineStatisticsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= column_count)
        return QAbstractTableModel::headerData(section, orientation, role);
    if (role == Qt::DisplayRole)
        return QString::fromUtf8(statistics_heads[section].title);
    if (role == Qt::ToolTipRole)
        return QString::fromUtf8(statistics_heads[section].tip);
    return {};
}

Qt::ItemFlags LineStatisticsModel::flags(const QModelIndex &index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}
