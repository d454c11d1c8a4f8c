#include "gui/settings/connections/connection_tab_factory.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "gui/settings/connections/connection_editor.h"

namespace gui {
namespace {

// The tab when this run has no connection store or provisioner: it says so
// and saves nothing.
class UnavailableTab final : public ConnectionTab {
 public:
  UnavailableTab() : content_(new QWidget) {
    auto* layout = new QVBoxLayout(content_);
    auto* label = new QLabel(
        "Connections cannot be edited in this run: the connection store could not be opened. The log says why.");
    label->setWordWrap(true);
    layout->addWidget(label);
    layout->addStretch(1);
  }
  ~UnavailableTab() override {
    if (content_ && content_->parent() == nullptr) delete content_.data();
  }
  QWidget* Content() override { return content_.data(); }
  std::optional<base::Error> SaveCurrentConnection() override { return std::nullopt; }

 private:
  QPointer<QWidget> content_;
};

}  // namespace

ConnectionTabFactory NewConnectionTabFactory(Engine& engine, std::function<void(ConnectionEditor::Deps&)> adjust) {
  return [&engine, adjust = std::move(adjust)](
             QWidget* parent, std::string activeID,
             std::function<void(const vpnconn::Connection&)> onActiveChange) -> std::unique_ptr<ConnectionTab> {
    auto store = engine.SharedStore();
    auto prov = engine.Provisioner();
    if (!store || !prov) return std::make_unique<UnavailableTab>();
    ConnectionEditor::Deps d;
    d.parent = parent;
    d.store = std::move(store);
    d.secrets = engine.SharedSecrets();
    d.prov = std::move(prov);
    d.log = engine.Logger();
    d.helperClient = engine.TunnelHelper();
    d.activeID = std::move(activeID);
    d.onActiveChange = std::move(onActiveChange);
    if (adjust) adjust(d);
    return std::make_unique<ConnectionEditor>(std::move(d));
  };
}

}  // namespace gui
