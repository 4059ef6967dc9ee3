/*
 * Turns one BridgeStatus snapshot into the text of four labels and a three-column counter table.
 * The constructor builds the widgets, writes the fixed label column and then runs ShowStatus once;
 * after that each snapshot handed to ShowStatus rewrites whatever differs. Texts and cells pass
 * through two helpers that compare before they write, and detailsHostAddress supplies the host
 * wording here and can be called from outside as well. Nothing is kept between calls but what the
 * widgets display.
 */
#include "detailsview.h"

#include <QDateTime>
#include <QFormLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "record/counters.h"
#include "core/statusjson.h"

namespace {

void setTextIfChanged(QLabel* label, const QString& text) {
  if (label->text() != text) {
    label->setText(text);
  }
}

// A missing item is created with its alignment at the first write, names left and numbers right;
// the table then owns it, and later writes touch only its text.
void setCellIfChanged(QTableWidget* table, int row, int column, const QString& text) {
  QTableWidgetItem* item = table->item(row, column);
  if (item == nullptr) {
    item = new QTableWidgetItem(text);
    item->setTextAlignment(column == 0 ? (Qt::AlignLeft | Qt::AlignVCenter)
                                       : (Qt::AlignRight | Qt::AlignVCenter));
    table->setItem(row, column, item);
  } else if (item->text() != text) {
    item->setText(text);
  }
}

QString localTime(int64_t secondsSinceEpoch) {
  return QDateTime::fromSecsSinceEpoch(secondsSinceEpoch)
      .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString hexHandle(uint32_t handle) {
  // Pads to eight lower-case hex digits, so 0x1a reads 0x0000001a and handles line up.
  return QStringLiteral("0x%1").arg(handle, 8, 16, QLatin1Char('0'));
}

}  // namespace

QString detailsHostAddress(const BridgeStatusHost& host) {
  if (!host.connected || host.address.empty()) {
    return QString();
  }
  const QString address = QString::fromStdString(host.address);
  const QString shown =
      address.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(address) : address;
  return QStringLiteral("%1 port %2").arg(shown).arg(host.port);
}

CDetailsView::CDetailsView(QWidget* parent) : QWidget(parent) {
  host_ = new QLabel(this);
  daqx_ = new QLabel(this);
  children_ = new QLabel(this);
  writeBuffer_ = new QLabel(this);
  for (QLabel* label : {host_, daqx_, children_, writeBuffer_}) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
  }

  counters_ = new QTableWidget(static_cast<int>(kCounterCount), 3, this);
  counters_->setHorizontalHeaderLabels(
      {QStringLiteral("Counter"), QStringLiteral("Since start"), QStringLiteral("This host")});
  counters_->verticalHeader()->hide();
  counters_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  counters_->setSelectionMode(QAbstractItemView::NoSelection);
  counters_->setFocusPolicy(Qt::NoFocus);
  counters_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  counters_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  counters_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  counters_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  for (size_t i = 0; i < kCounterCount; ++i) {
    // Column 0 is written only here; ShowStatus fills columns 1 and 2 by the same index.
    setCellIfChanged(counters_, static_cast<int>(i), 0,
                     QString::fromLatin1(statusCounterLabel(static_cast<Counter>(i))));
  }

  auto* form = new QFormLayout;
  form->setContentsMargins(0, 0, 0, 0);
  form->addRow(QStringLiteral("Host:"), host_);
  form->addRow(QStringLiteral("DAQX stream:"), daqx_);
  form->addRow(QStringLiteral("Open children:"), children_);
  form->addRow(QStringLiteral("Write buffer:"), writeBuffer_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(form);
  layout->addWidget(counters_, 1);

  // Gives the labels their text and creates the number cells before a first real snapshot arrives.
  ShowStatus(BridgeStatus());
}

void CDetailsView::ShowStatus(const BridgeStatus& status) {
  // Built before the branch because the totals are shown with or without a connected host.
  const QString tally = QStringLiteral("%1 served, %2 refused since start")
                            .arg(status.host.served)
                            .arg(status.host.refused);
  QString host;
  if (status.host.connected) {
    // The arg overload with several strings replaces all markers in one pass, so a percent sign in
    // the address text cannot be taken for a marker.
    host = QStringLiteral("%1, connected since %2; %3")
               .arg(detailsHostAddress(status.host), localTime(status.host.connectedSince), tally);
  } else {
    host = QStringLiteral("none; %1").arg(tally);
  }
  setTextIfChanged(host_, host);

  QString daqx = QStringLiteral("closed");
  if (status.daqxOpen) {
    daqx = status.daqxDevice.empty()
               ? QStringLiteral("open")
               : QStringLiteral("open (%1)").arg(QString::fromStdString(status.daqxDevice));
  }
  setTextIfChanged(daqx_, daqx);

  QStringList children;
  for (const BridgeStatusChild& child : status.children) {
    // The name goes in last, so a "%1" inside it is not replaced; trimmed drops the spaces left at
    // the end when the name is empty.
    children << QStringLiteral("%1  type %2  %3")
                    .arg(hexHandle(child.handle))
                    .arg(child.deviceType)
                    .arg(QString::fromStdString(child.name))
                    .trimmed();
  }
  QString childrenText;
  // A closed Controller takes precedence: whatever the list holds is then not shown.
  if (!status.controllerOpen) {
    childrenText = QStringLiteral("none (the Controller is closed)");
  } else if (children.isEmpty()) {
    childrenText = QStringLiteral("none");
  } else {
    childrenText = children.join(QLatin1Char('\n'));
  }
  setTextIfChanged(children_, childrenText);

  // Zero capacity selects "not open", so a used count is only shown against a real size.
  setTextIfChanged(writeBuffer_,
                   status.writeBufferCapacity > 0
                       ? QStringLiteral("%1 of %2 bytes waiting for the host")
                             .arg(status.writeBufferUsed)
                             .arg(status.writeBufferCapacity)
                       : QStringLiteral("not open"));

  for (size_t i = 0; i < kCounterCount; ++i) {
    const int row = static_cast<int>(i);
    setCellIfChanged(counters_, row, 1, QString::number(status.sinceStart.value[i]));
    setCellIfChanged(counters_, row, 2, QString::number(status.sinceHost.value[i]));
  }
}
